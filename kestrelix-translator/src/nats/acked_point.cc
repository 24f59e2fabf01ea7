/*
 * Tracks how far the events handed over have been answered, and turns that position into a line of
 * text and back. `hand` and `pass` move the far end forward, while `point` is held back by the
 * oldest event still waiting. `store_acked` and `load_acked` carry the result across restarts.
 */
#include "nats/acked_point.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "event_log/file.h"
#include "kestrelix/ipc/resume_token.h"
#include "small_file.h"

namespace kestrelix::nats {

subscribe::Start after(subscribe::Start before) {
  return subscribe::Start{before.time_us, before.handled.value_or(0) + 1};
}

std::uint64_t AckedPoint::hand(subscribe::Start before) {
  waiting_.emplace(next_, before);
  handed_ = after(before);
  return next_++;
}

std::optional<subscribe::Start> AckedPoint::point() const {
  // Numbers only grow, so the first entry is the oldest one waiting. Answers may come out of
  // order: with 0, 1 and 2 waiting, done(1) leaves the point before 0, and done(0) then moves it
  // to before 2.
  return waiting_.empty() ? handed_ : std::optional(waiting_.begin()->second);
}

Result<std::optional<subscribe::Start>> load_acked(const std::filesystem::path& path) {
  Result<std::optional<std::string>> text = read_regular_file(path, ErrnoNumber::Omitted);
  if (!text) return std::move(text).error().wrap("read " + path.string());
  if (!text->has_value()) return std::optional<subscribe::Start>();
  std::string_view token = **text;
  if (!token.empty() && token.back() == '\n') token.remove_suffix(1);
  const std::optional<ipc::ResumeToken> point = ipc::parse_resume_token(token);
  if (!point) return Error(path.string() + " does not hold a position TIME_US:COUNT");
  return std::optional(subscribe::Start{point->time_us, point->count});
}

Result<void> store_acked(const std::filesystem::path& path, subscribe::Start acked) {
  // Same directory as the target, so the rename stays within one file system.
  std::filesystem::path temp = path;
  temp += ".tmp";
  // A whole message handled is the next one's start: nothing of it handled.
  const ipc::ResumeToken point = acked.handled ? ipc::ResumeToken{acked.time_us, *acked.handled}
                                               : ipc::ResumeToken{acked.time_us + 1, 0};
  // {500, nullopt} is written as 501:0, {500, 3} as 500:3.
  const std::string text = ipc::format_resume_token(point) + "\n";
  Result<void, ReplaceError> replaced = replace_file(path, temp, text, 0644);
  if (!replaced) return std::move(replaced).error().wrap(temp.string(), "replace " + path.string());
  return {};
}

}  // namespace kestrelix::nats
