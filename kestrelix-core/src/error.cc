/*
 * Turns errors into text: describe joins a message and its causes with ": ", and os_error words an
 * errno value, adding its number on request.
 */
#include "kestrelix/error.h"

#include <system_error>

namespace kestrelix {

std::string describe(const Error& error) {
  std::string out = error.message();
  for (const std::string& cause : error.causes()) {
    out += ": ";
    out += cause;
  }
  return out;
}

Error os_error(int err, ErrnoNumber number) {
  std::string text = std::generic_category().message(err);
  if (number == ErrnoNumber::Shown) text += " (os error " + std::to_string(err) + ")";
  return Error(std::move(text));
}

}  // namespace kestrelix
