// Wall-clock time as microseconds since the Unix epoch, and its text form.
#pragma once

#include <cstdint>
#include <string>

namespace kestrelix::tools {

// The system real-time clock in microseconds since the Unix epoch.
std::int64_t system_now_us();

// RFC 3339 UTC with milliseconds, e.g. 2025-03-01T12:00:00.000Z.
std::string rfc3339_ms(std::int64_t time_us);

// RFC 3339 UTC with microseconds, e.g. 2025-03-01T12:00:00.000125Z.
std::string rfc3339_us(std::int64_t time_us);

}  // namespace kestrelix::tools
