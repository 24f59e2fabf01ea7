#include "kestrelix/decode/json.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "kestrelix/bytes.h"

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
  return a.variant() == b.variant();
}

namespace {

// For each byte: 0 when it is written as is, else the letter of its short
// escape, or 'u' for the \u00xx form.
constexpr std::array<char, 256> make_escape_table() {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['"'] = '"';
  t['\\'] = '\\';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  return t;
}
constexpr std::array<char, 256> kEscape = make_escape_table();

void append_escape(std::string& out, unsigned char c) {
  const char e = kEscape[c];
  if (e == 'u') {
    const char seq[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 15]};
    out.append(seq, sizeof seq);
  } else {
    const char seq[2] = {'\\', e};
    out.append(seq, sizeof seq);
  }
}

template <class Int>
void write_integer(std::string& out, Int v) {
  char buf[24];
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

namespace {

// True when any of the 8 bytes in w is below 0x20, a quotation mark or a
// backslash. Exact as a whole, though not per byte.
bool any_needs_escape(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t backslash = w ^ (kOnes * '\\');
  const std::uint64_t hits =
      ((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash);
  return (hits & kHigh) != 0;
}

}  // namespace

void write_json_string(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const char* p = s.data();
  const char* const end = p + s.size();
  // Copy the longest run that needs no escape in one go, eight bytes at a
  // time while they allow; most strings are a single run.
  while (p != end) {
    const char* run = p;
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, sizeof w);
      if (any_needs_escape(w)) break;
      p += 8;
    }
    while (p != end && kEscape[static_cast<unsigned char>(*p)] == 0) ++p;
    out.append(run, static_cast<std::size_t>(p - run));
    if (p == end) break;
    append_escape(out, static_cast<unsigned char>(*p));
    ++p;
  }
  out.push_back('"');
}

void write_json_int(std::string& out, std::int64_t v) { write_integer(out, v); }

void write_json_uint(std::string& out, std::uint64_t v) { write_integer(out, v); }

void write_json_float(std::string& out, double v) {
  if (!std::isfinite(v)) {
    // Records never hold these (they become null before); keep the text valid JSON anyway.
    out += "null";
    return;
  }
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  // The shortest round-trip digits in scientific form, e.g. "-1.2345e-07".
  char sci[32];
  const std::to_chars_result r =
      std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* p = sci;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[20];
  std::size_t n = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  ++p;  // 'e'
  const bool negative_exponent = *p == '-';
  ++p;  // the exponent's sign is always written
  int exponent = 0;
  std::from_chars(p, r.ptr, exponent);
  if (negative_exponent) exponent = -exponent;

  if (exponent >= -5 && exponent <= 15) {
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out.append(digits, n);
      return;
    }
    const auto int_digits = static_cast<std::size_t>(exponent) + 1;
    if (n <= int_digits) {
      out.append(digits, n);
      out.append(int_digits - n, '0');
      out += ".0";
    } else {
      out.append(digits, int_digits);
      out.push_back('.');
      out.append(digits + int_digits, n - int_digits);
    }
    return;
  }
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits + 1, n - 1);
  }
  out += negative_exponent ? "e-" : "e+";
  write_integer(out, negative_exponent ? -exponent : exponent);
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
    void operator()(const JsonText& t) const { out += t.text; }
  };
  std::visit(Writer{out}, v.variant());
}

}  // namespace kestrelix::decode
