// Progress lines of the tools on standard error, each stamped with the time
// and the tool's name: "2025-03-01T12:00:00.123Z kestrelix-replay: message".
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace kestrelix::tools {

void log_line(std::string_view tool, std::string_view message);

template <class... Args>
void log_fmt(std::string_view tool, fmt::format_string<Args...> format, Args&&... args) {
  log_line(tool, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace kestrelix::tools
