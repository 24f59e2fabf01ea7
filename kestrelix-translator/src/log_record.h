// A log record's parts: its level, its target (the module that logs, as a
// path such as "kestrelix_translator::upstream"), a fixed message and named
// fields. Shared by the logger, its filter and its layouts.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kestrelix::log {

enum class Level : std::uint8_t { Trace = 0, Debug, Info, Warn, Error };

// One named value. How it was recorded decides how it is rendered: a plain
// string is quoted in text and a JSON string; a displayed or debug value is
// unquoted in text and a JSON string; integers and booleans are bare.
struct Field {
  enum class Kind : std::uint8_t { Str, Display, Debug, Int, Uint, Bool };
  std::string_view name;
  Kind kind;
  std::string text;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  bool b = false;
};

inline Field str(std::string_view name, std::string_view v) {
  return {name, Field::Kind::Str, std::string(v)};
}
inline Field display(std::string_view name, std::string_view v) {
  return {name, Field::Kind::Display, std::string(v)};
}
inline Field debug(std::string_view name, std::string_view v) {
  return {name, Field::Kind::Debug, std::string(v)};
}
inline Field integer(std::string_view name, std::int64_t v) {
  return {name, Field::Kind::Int, {}, v};
}
inline Field uinteger(std::string_view name, std::uint64_t v) {
  return {name, Field::Kind::Uint, {}, 0, v};
}
inline Field boolean(std::string_view name, bool v) {
  return {name, Field::Kind::Bool, {}, 0, 0, v};
}

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

}  // namespace kestrelix::log
