// The program's name and version as the command line shows them.
#pragma once

#include <string_view>

namespace kestrelix {

inline constexpr std::string_view kProgramName = "kestrelix-translator";
inline constexpr std::string_view kProgramAbout = "kestrelix translator";
std::string_view program_version();

}  // namespace kestrelix
