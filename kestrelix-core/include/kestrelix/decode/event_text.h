// EventText, the text of an event that every operation carries and that
// rarely fits a std::string's own room: the repository's DID, the collection
// and the record's CID. Up to kInline bytes are held in the value itself, so
// making an event allocates nothing for them; longer text goes to the heap.
// It is a plain string value: copied and compared by its bytes, read as a
// std::string_view.
#pragma once

#include <cstddef>
#include <cstring>
#include <iosfwd>
#include <string>
#include <string_view>

namespace kestrelix::decode {

class EventText {
 public:
  // Room for the relay's usual 32-byte DIDs, a CID's base32 text (59 bytes for a
  // SHA-256 digest) and the collections seen in practice.
  static constexpr std::size_t kInline = 64;

  EventText() = default;
  // Implicit, so that an event's fields are set from any text.
  EventText(std::string_view text) { assign(text); }
  EventText(const char* text) : EventText(std::string_view(text)) {}
  EventText(const std::string& text) : EventText(std::string_view(text)) {}
  // Text of `size` bytes that fill(char* out) writes in place.
  template <class Fill>
  EventText(std::size_t size, const Fill& fill) {
    fill(make_room(size));
  }
  EventText(const EventText& other) { assign(other.view()); }
  EventText(EventText&& other) noexcept { take(other); }
  EventText& operator=(const EventText& other);
  EventText& operator=(EventText&& other) noexcept {
    if (this != &other) {
      delete[] heap_;
      heap_ = nullptr;
      take(other);
    }
    return *this;
  }
  ~EventText() { delete[] heap_; }

  const char* data() const { return heap_ != nullptr ? heap_ : inline_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data(), size_}; }
  operator std::string_view() const { return view(); }

  // One overload for each kind of text, so that none needs a conversion
  // that another could also take.
  friend bool operator==(const EventText& a, const EventText& b) { return a.view() == b.view(); }
  friend bool operator==(const EventText& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const EventText& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const EventText& a, const char* b) { return a.view() == b; }

 private:
  // Sizes an empty value (no heap block held) to `size` bytes; returns
  // where they go.
  char* make_room(std::size_t size) {
    size_ = size;
    if (size <= kInline) return inline_;
    heap_ = new char[size];
    return heap_;
  }
  // Sets the text of an empty value.
  void assign(std::string_view text) {
    char* to = make_room(text.size());
    // An empty view may have no data at all, which memcpy must not be given.
    if (!text.empty()) std::memcpy(to, text.data(), text.size());
  }
  // Takes other's text and leaves it empty.
  void take(EventText& other) noexcept {
    size_ = other.size_;
    if (other.heap_ != nullptr) {
      heap_ = other.heap_;
      other.heap_ = nullptr;
    } else if (size_ != 0) {
      std::memcpy(inline_, other.inline_, size_);
    }
    other.size_ = 0;
  }

  std::size_t size_ = 0;
  char* heap_ = nullptr;  // the text when it is longer than kInline
  char inline_[kInline];
};

// Writes the text as it stands (test output).
std::ostream& operator<<(std::ostream& out, const EventText& text);

}  // namespace kestrelix::decode
