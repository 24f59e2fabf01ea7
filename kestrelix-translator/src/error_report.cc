/*
 * Builds the report in one string: message and causes go through one helper, which ends every line
 * and indents continuation lines to the prefix's width.
 */
#include "error_report.h"

#include <fmt/format.h>

#include <string_view>

namespace kestrelix {
namespace {

// Appends `text` with every line after the first indented by `indent` spaces;
// empty lines stay empty.
void append_indented(std::string& out, std::string_view text, std::size_t indent) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    // On the last line nl is npos; npos - start exceeds what is left, so substr takes the rest.
    const std::string_view line = text.substr(start, nl - start);
    if (start != 0 && !line.empty()) out.append(indent, ' ');
    out += line;
    out += '\n';
    if (nl == std::string_view::npos) return;
    start = nl + 1;
  }
}

}  // namespace

std::string format_error_report(const Error& error) {
  std::string out = "Error: ";
  append_indented(out, error.message(), 7);
  const std::vector<std::string>& causes = error.causes();
  if (causes.empty()) return out;
  // The message already ended its line, so the leading newline leaves a blank one.
  out += "\nCaused by:\n";
  if (causes.size() == 1) {
    out += "    ";
    append_indented(out, causes[0], 4);
    return out;
  }
  for (std::size_t i = 0; i < causes.size(); ++i) {
    out += fmt::format("{:>5}: ", i);
    // Five index columns plus ": " make 7.
    append_indented(out, causes[i], 7);
  }
  return out;
}

}  // namespace kestrelix
