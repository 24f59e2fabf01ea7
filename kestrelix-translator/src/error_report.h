// The text a failed start-up prints on standard error: the error and the
// chain of its causes.
#pragma once

#include <string>

#include "kestrelix/error.h"

namespace kestrelix {

// "Error: {message}\n", then, when there are causes, a blank line,
// "Caused by:" and the causes outermost first: a single cause indented by
// four spaces; two or more each as its index right-aligned in five columns,
// ": " and the text. Further lines of a multi-line cause line up under its
// first character.
std::string format_error_report(const Error& error);

}  // namespace kestrelix
