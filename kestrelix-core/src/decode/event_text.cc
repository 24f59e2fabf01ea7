/*
 * Copy-assigns event text through a temporary and prints it through its view.
 */
#include "kestrelix/decode/event_text.h"

#include <ostream>
#include <utility>

namespace kestrelix::decode {

EventText& EventText::operator=(const EventText& other) {
  if (this != &other) {
    // If this copy throws, the target is still untouched.
    EventText copy(other);
    *this = std::move(copy);
  }
  return *this;
}

std::ostream& operator<<(std::ostream& out, const EventText& text) { return out << text.view(); }

}  // namespace kestrelix::decode
