// The text a record's reader writes, straight into the string it appends to.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "kestrelix/decode/json.h"

namespace kestrelix::decode {

// Writes text at the end of a string through a cursor, d_, into the string,
// which is kept longer than the text so far: room(n) makes sure that n more
// bytes fit before limit_, growing the string in large steps, and finish()
// cuts the string to the text's length.
class JsonBuffer {
 public:
  explicit JsonBuffer(std::string& out) : out_(out) {
    const std::size_t at = out_.size();
    out_.resize(std::max(out_.capacity(), at + kMinRoom));
    sync(at);
  }
  JsonBuffer(const JsonBuffer&) = delete;
  JsonBuffer& operator=(const JsonBuffer&) = delete;

  // Cuts the string to the text written.
  void finish() { out_.resize(at()); }

  // Where the text written so far ends in the string.
  std::size_t at() const { return static_cast<std::size_t>(d_ - base_); }
  // The start of the string: the text from position p is at data() + p.
  char* data() { return base_; }

  // n bytes past the text, free to use until the next write.
  char* scratch(std::size_t n) {
    room(n);
    return d_;
  }

  void put(char c) {
    room(1);
    *d_++ = c;
  }
  void put(std::string_view s) {
    room(s.size());
    std::memcpy(d_, s.data(), s.size());
    d_ += s.size();
  }
  // A 64-bit integer in decimal.
  template <class Int>
  void put_int(Int v) {
    room(20);
    d_ = std::to_chars(d_, d_ + 20, v).ptr;
  }
  // `"key":` for a key of n bytes, at most 16, that are the first bytes of
  // the words w0 and w1 as loaded from memory, and that need no escape.
  void put_short_key(std::uint64_t w0, std::uint64_t w1, std::size_t n) {
    room(19);
    d_[0] = '"';
    std::memcpy(d_ + 1, &w0, sizeof w0);
    std::memcpy(d_ + 9, &w1, sizeof w1);
    d_[n + 1] = '"';
    d_[n + 2] = ':';
    d_ += n + 3;
  }
  // Writes text as a JSON string; false when it is not valid UTF-8, with
  // the text from at() on unspecified and nothing to be written after it.
  bool put_string_if_utf8(std::string_view text) {
    room(text.size() + 2);
    const std::size_t end = put_json_string_if_utf8(out_, at(), text);
    if (end == std::string::npos) return false;
    sync(end);
    return true;
  }
  // Lets `append` add to the string as to any string, then writes on after
  // what it added.
  template <class Append>
  void append_string(Append append) {
    out_.resize(at());
    append(out_);
    const std::size_t end = out_.size();
    out_.resize(std::max(out_.capacity(), end + kMinRoom));
    sync(end);
  }

 private:
  static constexpr std::size_t kMinRoom = 64;

  void room(std::size_t n) {
    if (static_cast<std::size_t>(limit_ - d_) < n) [[unlikely]]
      grow(n);
  }

  // Points d_ at `at` in the string, base_ at its start and limit_ at its
  // end, after the string has changed.
  void sync(std::size_t at) {
    base_ = out_.data();
    d_ = base_ + at;
    limit_ = base_ + out_.size();
  }
  [[gnu::noinline]] void grow(std::size_t n) {
    const std::size_t at = this->at();
    out_.resize(std::max({at + n, out_.capacity(), 2 * out_.size()}));
    sync(at);
  }

  std::string& out_;
  char* d_ = nullptr;
  char* limit_ = nullptr;
  char* base_ = nullptr;
};

}  // namespace kestrelix::decode
