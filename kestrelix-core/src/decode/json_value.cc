/*
 * Compares JSON values and writes them as text. Both work on the variant inside JsonValue:
 * equality singles out floats and leaves the rest to the variant's own comparison, while
 * write_json visits the alternative held. It calls itself for array items and member values, so
 * its stack use grows with nesting.
 */
#include "kestrelix/decode/json_value.h"

#include <bit>

namespace kestrelix::decode {

bool operator==(const JsonValue& a, const JsonValue& b) {
  // Floats compare by bits so that 0.0 and -0.0, which are written
  // differently, are different values.
  const double* fa = a.get_if<double>();
  const double* fb = b.get_if<double>();
  if (fa != nullptr || fb != nullptr) {
    return fa != nullptr && fb != nullptr &&
           std::bit_cast<std::uint64_t>(*fa) == std::bit_cast<std::uint64_t>(*fb);
  }
  // Which alternative is held counts too, so an unsigned 5 and a signed 5 differ.
  return a.variant() == b.variant();
}

void write_json(std::string& out, const JsonValue& v) {
  struct Writer {
    std::string& out;
    void operator()(std::nullptr_t) const { out += "null"; }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(std::uint64_t u) const { write_json_uint(out, u); }
    void operator()(std::int64_t i) const { write_json_int(out, i); }
    void operator()(double d) const { write_json_float(out, d); }
    void operator()(const std::string& s) const { write_json_string(out, s); }
    void operator()(const JsonValue::Array& items) const {
      out.push_back('[');
      bool first = true;
      for (const JsonValue& item : items) {
        if (!first) out.push_back(',');
        first = false;
        write_json(out, item);
      }
      out.push_back(']');
    }
    // Members go out in stored order, with no sorting or test for repeated keys; an empty object
    // gives {}.
    void operator()(const JsonValue::Object& members) const {
      out.push_back('{');
      bool first = true;
      for (const JsonMember& m : members) {
        if (!first) out.push_back(',');
        first = false;
        write_json_string(out, m.key);
        out.push_back(':');
        write_json(out, m.value);
      }
      out.push_back('}');
    }
    // Copied without quotes or escaping, so the text must be well-formed JSON by itself.
    void operator()(const JsonText& t) const { out += t.text; }
  };
  std::visit(Writer{out}, v.variant());
}

}  // namespace kestrelix::decode
