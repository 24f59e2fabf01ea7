#include "event_log/appender.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrelix/testing/temp_dir.h"

namespace kestrelix::event_log {
namespace appender_test {

constexpr std::string_view kUrl = "wss://relay.example/xrpc/subscribe";

Settings appender_settings(const std::filesystem::path& dir) {
  return Settings{dir / "log", std::uint64_t{1} << 30, 0, std::uint64_t{1} << 20};
}

std::unique_ptr<Log> open_appender_log(const std::filesystem::path& dir,
                                       std::optional<std::int64_t> cursor) {
  Result<std::unique_ptr<Log>> log = Log::open(appender_settings(dir), std::string(kUrl), cursor);
  EXPECT_TRUE(log) << log.error().message();
  return std::move(*log);
}

void append_no_events(Appender& appender, std::int64_t time_us, std::optional<std::int64_t> seq) {
  appender.append(time_us, seq, {}, {}, {});
}

TEST(EventLogAppender, TimesOnlyGoForwardAcrossARestart) {
  test::TempDir tmp;
  {
    std::unique_ptr<Log> log = open_appender_log(tmp.path(), std::nullopt);
    Appender appender(*log);
    EXPECT_EQ(appender.message_time(1000), 1000);
    append_no_events(appender, 1000, 1);
    // A clock that stands still or goes back gives the next microsecond.
    EXPECT_EQ(appender.message_time(1000), 1001);
    EXPECT_EQ(appender.message_time(5), 1001);
    append_no_events(appender, 1001, 2);
    EXPECT_EQ(appender.message_time(2000), 2000);
    appender.write();
  }
  std::unique_ptr<Log> log = open_appender_log(tmp.path(), std::nullopt);
  Appender appender(*log);
  EXPECT_EQ(appender.message_time(900), 1002);
  EXPECT_EQ(appender.last_time_us(), 1001);
}

TEST(EventLogAppender, ResumesAfterTheNewestMessageItKnows) {
  test::TempDir tmp;
  {
    std::unique_ptr<Log> log = open_appender_log(tmp.path(), std::nullopt);
    Appender appender(*log);
    // Before anything is appended: the cursor file decides.
    EXPECT_EQ(appender.resume_seq(7), 7);
    EXPECT_EQ(appender.resume_seq(std::nullopt), std::nullopt);
    append_no_events(appender, 1000, 41);
    append_no_events(appender, 1001, std::nullopt);
    // After appending: the newest seq appended, whatever the cursor file says.
    EXPECT_EQ(appender.resume_seq(3), 41);
    EXPECT_EQ(appender.resume_seq(99), 41);
    appender.write();
  }
  // After a restart: where opening the log says, given the cursor file.
  std::unique_ptr<Log> log = open_appender_log(tmp.path(), 40);
  Appender appender(*log);
  EXPECT_EQ(appender.resume_seq(40), 41);
}

}  // namespace appender_test
}  // namespace kestrelix::event_log
