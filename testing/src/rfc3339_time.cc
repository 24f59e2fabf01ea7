#include "kestrelix/testing/rfc3339_time.h"

#include <string>

namespace kestrelix::test {

namespace {

// Reads the text from left to right; every step either takes what it wants
// and moves on, or leaves the text and returns false.
class TimeText {
 public:
  explicit TimeText(std::string_view text) : text_(text) {}

  bool at_end() const { return at_ == text_.size(); }

  // Exactly `count` decimal digits.
  bool number(std::size_t count, int& value) {
    if (text_.size() - at_ < count) return false;
    int v = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text_[at_ + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    at_ += count;
    value = v;
    return true;
  }

  // One character of `choices`; it is stored in `taken`.
  bool one_of(std::string_view choices, char& taken) {
    if (at_end() || choices.find(text_[at_]) == std::string_view::npos) return false;
    taken = text_[at_++];
    return true;
  }
  bool one_of(std::string_view choices) {
    char taken;
    return one_of(choices, taken);
  }

  // As many decimal digits as there are, perhaps none.
  std::string_view digits() {
    const std::size_t start = at_;
    while (!at_end() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    return text_.substr(start, at_ - start);
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

bool leap_year(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int month_length(int year, int month) {
  static constexpr int kLengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap_year(year) ? 29 : kLengths[month - 1];
}

// Days from 0000-01-01 to the first day of `year`, for years 0 and up: every
// year before it has 365 days, and each leap year among them (year 0 is one)
// one more.
std::int64_t days_before_year(std::int64_t year) {
  const std::int64_t leap_years = (year + 3) / 4 - (year + 99) / 100 + (year + 399) / 400;
  return 365 * year + leap_years;
}

}  // namespace

std::optional<std::int64_t> rfc3339_time_us(std::string_view text) {
  TimeText in(text);
  int year, month, day, hour, minute, second;
  if (!in.number(4, year) || !in.one_of("-") || !in.number(2, month) || !in.one_of("-") ||
      !in.number(2, day) || !in.one_of("Tt ") || !in.number(2, hour) || !in.one_of(":") ||
      !in.number(2, minute) || !in.one_of(":") || !in.number(2, second)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > month_length(year, month) || hour > 23 ||
      minute > 59 || second > 60) {
    return std::nullopt;
  }

  std::int64_t micros = 0;
  if (in.one_of(".")) {
    const std::string_view fraction = in.digits();
    if (fraction.empty()) return std::nullopt;
    std::string six(fraction.substr(0, 6));
    six.resize(6, '0');
    micros = std::stoll(six);
  }

  int offset_minutes = 0;
  char zone;
  if (!in.one_of("Zz+-", zone)) return std::nullopt;
  if (zone == '+' || zone == '-') {
    int offset_hours;
    if (!in.number(2, offset_hours) || !in.one_of(":") || !in.number(2, offset_minutes) ||
        offset_hours > 23 || offset_minutes > 59) {
      return std::nullopt;
    }
    offset_minutes += 60 * offset_hours;
    if (zone == '-') offset_minutes = -offset_minutes;
  }
  if (!in.at_end()) return std::nullopt;

  int day_of_year = day - 1;
  for (int m = 1; m < month; ++m) day_of_year += month_length(year, m);
  const std::int64_t days = days_before_year(year) - days_before_year(1970) + day_of_year;
  // Local time less the offset is UTC.
  const std::int64_t minutes = (days * 24 + hour) * 60 + minute - offset_minutes;
  return (minutes * 60 + second) * 1000000 + micros;
}

}  // namespace kestrelix::test
