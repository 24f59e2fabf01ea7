#include "kestrelix/decode/event_text.h"

#include <cstring>
#include <ostream>

namespace kestrelix::decode {

EventText& EventText::operator=(const EventText& other) {
  if (this != &other) {
    EventText copy(other);
    *this = std::move(copy);
  }
  return *this;
}

EventText& EventText::operator=(EventText&& other) noexcept {
  if (this != &other) {
    delete[] heap_;
    heap_ = nullptr;
    take(other);
  }
  return *this;
}

char* EventText::make_room(std::size_t size) {
  size_ = size;
  if (size <= kInline) return inline_;
  heap_ = new char[size];
  return heap_;
}

void EventText::assign(std::string_view text) {
  char* to = make_room(text.size());
  // An empty view may have no data at all, which memcpy must not be given.
  if (!text.empty()) std::memcpy(to, text.data(), text.size());
}

void EventText::take(EventText& other) noexcept {
  size_ = other.size_;
  if (other.heap_ != nullptr) {
    heap_ = other.heap_;
    other.heap_ = nullptr;
  } else if (size_ != 0) {
    std::memcpy(inline_, other.inline_, size_);
  }
  other.size_ = 0;
}

std::ostream& operator<<(std::ostream& out, const EventText& text) { return out << text.view(); }

}  // namespace kestrelix::decode
