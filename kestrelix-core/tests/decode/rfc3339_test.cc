/*
 * Checks the parser from timestamp text to microseconds since the Unix epoch, first on a table of
 * edge cases, then on rows of a vector file. Each text also goes through a second parser, the
 * oracle, which must give the same answer, so a wrong expectation shows up as both failing. Text
 * that is refused is an empty optional, not an error value.
 */
#include "decode/rfc3339.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "kestrelix/testing/rfc3339_time.h"
#include "test_util.h"

namespace kestrelix::decode {
namespace {

TEST(ParseRfc3339, Cases) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> want;
  };
  // The offset is subtracted from the local time: 03:04:05+01:00 is 3600 s before 03:04:05Z, so
  // 1704164645 becomes 1704161045. Digits past the sixth are cut, not rounded, so
  // .9999999999999999999 stays at 999999. Before 1970 the fraction still counts forward: -1 s plus
  // 0.5 s is -500000.
  const Case kCases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-01-02T03:04:05.678901234Z", 1704164645678901},
      {"2024-01-02 03:04:05+01:00", 1704161045000000},
      {"2024-01-02t03:04:05z", 1704164645000000},
      {"2024-01-02T03:04:05-00:30", 1704166445000000},
      {"2024-01-02T03:04:05.9999999999999999999Z", 1704164645999999},
      {"2025-03-01T12:00:00.000Z", 1740830400000000},
      {"2016-12-31T23:59:60Z", 1483228800000000},  // a leap second is the next minute's first
      {"1969-12-31T23:59:59.5Z", -500000},
      {"2024-02-29T00:00:00Z", 1709164800000000},
      {"2000-02-29T00:00:00Z", 951782400000000},
      {"9999-12-31T23:59:59+23:59", 253402214459000000},
      {"2024-01-02T03:04:05", std::nullopt},
      {"2024-01-02T03:04:05.Z", std::nullopt},
      {"2024-01-02T03:04:05Z ", std::nullopt},
      {"2024-01-02T03:04:05+01", std::nullopt},
      {"2024-01-02T03:04:05+01:00:00", std::nullopt},
      {"2024-01-02T03:04:05+24:00", std::nullopt},
      {"2024-01-02T03:04:05+01:60", std::nullopt},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"1900-02-29T00:00:00Z", std::nullopt},
      {"2024-04-31T00:00:00Z", std::nullopt},
      {"2024-01-02T03:04:61Z", std::nullopt},
      {"2024-01-02T24:00:00Z", std::nullopt},
      {"2024-01-02T03:04:0aZ", std::nullopt},
      {"2024-01-02X03:04:05Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_rfc3339_us(c.text), c.want);
    EXPECT_EQ(test::rfc3339_time_us(c.text), c.want) << "the oracle";
  }
}

TEST(ParseRfc3339, ThirdPartyVectors) {
  const std::vector<std::uint8_t> file =
      test::read_testdata("vectors/interop-tests/datetime-frame-time.jsonl");
  std::istringstream lines(std::string(file.begin(), file.end()));
  int rows = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    const nlohmann::json row = nlohmann::json::parse(line);
    const std::string text = row["text"];
    SCOPED_TRACE(text);
    std::optional<std::int64_t> want;
    // Any verdict other than "present" leaves the optional empty, so the parser must refuse the
    // text.
    if (row["expected_verdict"] == "present") want = row["frame_time_us"].get<std::int64_t>();
    EXPECT_EQ(parse_rfc3339_us(text), want);
    EXPECT_EQ(test::rfc3339_time_us(text), want) << "the oracle";
    ++rows;
  }
  // Without this, a file with no rows would pass having checked nothing.
  EXPECT_GT(rows, 0);
}

}  // namespace
}  // namespace kestrelix::decode
