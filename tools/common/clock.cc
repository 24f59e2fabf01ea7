/*
 * Reads the system clock and formats microsecond counts as UTC text with chrono's calendar types.
 */
#include "common/clock.h"

#include <fmt/format.h>

#include <chrono>

namespace kestrelix::tools {

std::int64_t system_now_us() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

std::string rfc3339_ms(std::int64_t time_us) {
  using namespace std::chrono;
  const sys_time<microseconds> tp{microseconds{time_us}};
  // floor rounds towards the past, which keeps the time of day non-negative before 1970: -1 falls
  // on 1969-12-31 at 23:59:59.999, where truncation would pick 1970-01-01.
  const sys_days day = floor<days>(tp);
  const year_month_day ymd{day};
  // Cuts the extra microseconds instead of rounding, so 1999 prints as .001 and no carry into the
  // seconds can arise.
  const hh_mm_ss hms{floor<milliseconds>(tp - day)};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hms.subseconds().count());
}

std::string rfc3339_us(std::int64_t time_us) {
  using namespace std::chrono;
  const sys_time<microseconds> tp{microseconds{time_us}};
  const sys_days day = floor<days>(tp);
  const year_month_day ymd{day};
  // Left in microseconds, so subseconds() fills the six digits: 125 prints as .000125.
  const hh_mm_ss hms{tp - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hms.subseconds().count());
}

}  // namespace kestrelix::tools
