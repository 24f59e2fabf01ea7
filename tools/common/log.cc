/*
 * Builds the whole stamped line first, then hands it to standard error in a single fwrite call.
 */
#include "common/log.h"

#include <cstdio>

#include "common/clock.h"

namespace kestrelix::tools {

void log_line(std::string_view tool, std::string_view message) {
  const std::string line = fmt::format("{} {}: {}\n", rfc3339_ms(system_now_us()), tool, message);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace kestrelix::tools
