// JsonValue, a JSON value tree, and its compact writer: what tests and
// oracles build to say what a text must mean. The service itself writes
// records straight to text (JsonText) and never builds a tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kestrelix/decode/json.h"

namespace kestrelix::decode {

struct JsonMember;

class JsonValue {
 public:
  using Array = std::vector<JsonValue>;
  // Members with unique keys in ascending byte order of the key.
  using Object = std::vector<JsonMember>;
  // Numbers are exactly one of: unsigned (for values 0 and above), signed (for
  // negative values) or a finite double.
  using Variant = std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double,
                               std::string, Array, Object, JsonText>;

  JsonValue() = default;  // null; defaulted so that JsonMember may still be incomplete here
  template <class T, std::enable_if_t<std::is_constructible_v<Variant, T&&> &&
                                          !std::is_same_v<std::decay_t<T>, JsonValue>,
                                      int> = 0>
  JsonValue(T&& v) : v_(std::forward<T>(v)) {}

  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }

  friend bool operator==(const JsonValue&, const JsonValue&);

 private:
  Variant v_;
};

struct JsonMember {
  std::string key;
  JsonValue value;
  friend bool operator==(const JsonMember&, const JsonMember&) = default;
};

// Appends v in compact form with the writer of json.h, object members in their stored order, a
// JsonText as it stands.
void write_json(std::string& out, const JsonValue& v);

}  // namespace kestrelix::decode
