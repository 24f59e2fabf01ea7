/*
 * Decodes a CBOR block into a tree of RecordValue and writes such a tree as JSON text. Reading is
 * a recursive descent: item() looks at an initial byte and calls itself, or map(), for nested
 * items, while a shared reader moves forward only. A fault at any depth is thrown as a RecordError
 * and becomes a returned result in read_record_value, the one place that catches it for the
 * caller. Writing goes the other way, with write() visiting the variant and recursing into lists
 * and maps.
 */
#include "kestrelix/testing/record_value.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string_view>
#include <utility>

#include "kestrelix/decimal.h"
#include "kestrelix/decode/json.h"

namespace kestrelix::test {

namespace {

using decode::RecordError;
using Kind = RecordError::Kind;

// Failures travel as exceptions here, unlike in the service's reader, so that
// the two share as little as possible.
[[noreturn]] void fail(Kind kind, std::uint8_t byte = 0, std::string expected = {},
                       std::string message = {}) {
  throw RecordError{kind, byte, std::move(expected), std::move(message)};
}

class Parser {
 public:
  explicit Parser(Bytes block) : in_(block) {}

  RecordValue record() {
    RecordValue value = item(decode::kRecordDepthBudget);
    if (!in_.at_end()) fail(Kind::TrailingData);
    return value;
  }

 private:
  std::uint8_t byte() {
    std::optional<std::uint8_t> b = in_.read_u8();
    if (!b) fail(Kind::EndOfInput);
    return *b;
  }

  // `n` can be a length claimed by the input. It is compared as 64 bits before the cast to size_t,
  // so a huge claim ends as EndOfInput instead of being cut down, and the dereference relies on
  // that check.
  Bytes bytes(std::uint64_t n) {
    if (n > in_.remaining()) fail(Kind::EndOfInput);
    return *in_.read_bytes(static_cast<std::size_t>(n));
  }

  std::uint64_t big_endian(std::size_t width) {
    std::uint64_t v = 0;
    // The first byte ends up highest: 01 02 gives 1 << 8 | 2 = 258.
    for (std::uint8_t b : bytes(width)) v = v << 8 | b;
    return v;
  }

  // The low five bits hold the value itself up to 23; 24 to 27 mean that 1, 2, 4 or 8 bytes follow
  // with it. For 0x19 they are 25, so 1 << 1 = 2 bytes are read. Longer forms than needed are
  // accepted: 0x18 0x05 gives 5, just as 0x05 does.
  std::uint64_t argument(std::uint8_t initial) {
    const int info = initial & 0x1f;
    if (info < 24) return static_cast<std::uint64_t>(info);
    if (info == 31) fail(Kind::IndefiniteSize);
    if (info > 27) fail(Kind::UnsupportedByte, initial);
    return big_endian(std::size_t{1} << (info - 24));
  }

  // A string of major type `major`, definite or made of definite chunks.
  std::string string(int major, const std::string& type_name) {
    // Map keys and link contents come through here. Other strings are read by item() directly,
    // where an indefinite length fails in argument().
    const std::uint8_t initial = byte();
    if (initial >> 5 != major) fail(Kind::TypeMismatch, initial, type_name);
    if ((initial & 0x1f) != 31) return std::string(as_text(bytes(argument(initial))));
    std::string joined;
    for (;;) {
      const std::uint8_t chunk = byte();
      // The end mark has major type 7, so it must be tested before the type check. A chunk that is
      // itself indefinite passes that check and then fails in argument().
      if (chunk == 0xff) return joined;
      if (chunk >> 5 != major) fail(Kind::TypeMismatch, chunk, type_name);
      joined += as_text(bytes(argument(chunk)));
    }
  }

  static std::string checked_text(Bytes b) {
    if (!is_valid_utf8(b)) fail(Kind::InvalidUtf8);
    return std::string(as_text(b));
  }

  // Takes its own copy, so that sorting leaves the caller's members in input order.
  static bool has_repeated_key(RecordValue::Map members) {
    std::sort(members.begin(), members.end(),
              [](const RecordMember& a, const RecordMember& b) { return a.key < b.key; });
    return std::adjacent_find(members.begin(), members.end(),
                              [](const RecordMember& a, const RecordMember& b) {
                                return a.key == b.key;
                              }) != members.end();
  }

  RecordValue::Map map(std::uint64_t count, int budget) {
    RecordValue::Map members;
    // Nothing is reserved for `count`, which the input chooses; a count beyond the real members
    // runs into EndOfInput.
    for (std::uint64_t i = 0; i < count; ++i) {
      try {
        RecordMember member;
        // UTF-8 is checked on the joined key, so a character may be split between two chunks.
        member.key = checked_text(as_bytes(string(3, "text string")));
        member.value = item(budget);
        members.push_back(std::move(member));
      } catch (const RecordError&) {
        // A repeated key among the complete members wins over the error that stopped the loop: two
        // members "a" followed by a cut-off third report the duplicate. The failed member was
        // never added, so its key does not count.
        if (has_repeated_key(members)) fail(Kind::Message, 0, {}, "Duplicate map key");
        throw;
      }
    }
    if (has_repeated_key(members)) fail(Kind::Message, 0, {}, "Duplicate map key");
    // The input order is dropped here, so maps written as b, a and as a, b give the same JSON.
    std::sort(members.begin(), members.end(),
              [](const RecordMember& a, const RecordMember& b) { return a.key < b.key; });
    return members;
  }

  decode::Cid link() {
    const std::string content = string(2, "byte string");
    // The string must start with a zero byte and have at least one byte after it; the CID is read
    // from the second byte on.
    if (content.size() < 2 || content[0] != '\0') fail(Kind::Message, 0, {}, "Invalid CID");
    ByteReader in(as_bytes(content).subspan(1));
    Result<decode::Cid, decode::CidError> cid = decode::read_cid(in);
    if (!cid) {
      fail(Kind::Message, 0, {},
           "Failed to deserialize CID: " + std::string(decode::describe(cid.error())));
    }
    return *cid;
  }

  RecordValue simple(std::uint8_t initial) {
    switch (initial) {
      case 0xf4:
        return {false};
      case 0xf5:
        return {true};
      case 0xf6:
        return {nullptr};
      case 0xfa:
        // The four bytes are taken as a float's bit pattern and widened, which keeps the value
        // exactly.
        return {
            static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(big_endian(4))))};
      case 0xfb:
        return {std::bit_cast<double>(big_endian(8))};
      case 0xff:
        fail(Kind::IndefiniteSize);
      default:
        fail(Kind::UnsupportedByte, initial);
    }
  }

  // An item costs one unit of the budget, and a list or map one more for its
  // members.
  RecordValue item(int budget) {
    // With a budget of 3, a list leaves 2 for itself and passes 1 to its members: a number fits
    // there, but an inner list is refused, even an empty one.
    if (budget <= 0) fail(Kind::DepthLimit);
    --budget;
    const std::uint8_t initial = byte();
    const int major = initial >> 5;
    // Must come before argument(), which would consume the bytes of a float as an integer.
    if (major == 7) return simple(initial);
    const std::uint64_t arg = argument(initial);
    switch (major) {
      case 0:
      case 1:
        // Major type 1 stands for -1 - arg, so 0x20 is -1. The raw argument is kept because the
        // result may not fit in 64 signed bits.
        return {RecordValue::Integer{major == 1, arg}};
      case 2:
        return {RecordValue::ByteString{std::string(as_text(bytes(arg)))}};
      case 3:
        return {checked_text(bytes(arg))};
      case 4: {
        if (budget <= 0) fail(Kind::DepthLimit);
        RecordValue::List items;
        for (std::uint64_t i = 0; i < arg; ++i) items.push_back(item(budget - 1));
        return {std::move(items)};
      }
      case 5:
        if (budget <= 0) fail(Kind::DepthLimit);
        return {map(arg, budget - 1)};
      default:
        if (arg != 42) fail(Kind::TypeMismatch, static_cast<std::uint8_t>(arg), "CBOR tag");
        return {link()};
    }
  }

  ByteReader in_;
};

std::string base64(const std::string& data) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < data.size(); i += 3) {
    std::uint32_t group = 0;
    const std::size_t n = std::min<std::size_t>(3, data.size() - i);
    for (std::size_t j = 0; j < 3; ++j) {
      // The cast keeps bytes from 0x80 up from being sign-extended over the rest of the group.
      group = group << 8 | (j < n ? static_cast<std::uint8_t>(data[i + j]) : 0u);
    }
    for (std::size_t j = 0; j < 4; ++j) {
      // n input bytes give n + 1 characters, and padding fills up to four: the single byte 0x41
      // becomes "QQ==".
      out += j <= n ? kAlphabet[(group >> (18 - 6 * j)) & 63] : '=';
    }
  }
  return out;
}

void write(std::string& out, const RecordValue& value) {
  struct Writer {
    std::string& out;
    void operator()(std::nullptr_t) const { out += "null"; }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(const RecordValue::Integer& i) const {
      if (!i.negative) {
        out += std::to_string(i.argument);
      } else if (i.argument < (std::uint64_t{1} << 63)) {
        // The largest argument allowed here, 2^63 - 1, gives exactly the smallest int64. Beyond it
        // the number is written as a quoted string, with the addition left to append_decimal_sum
        // because argument + 1 can overflow.
        out += std::to_string(-1 - static_cast<std::int64_t>(i.argument));
      } else {
        out += "\"-";
        append_decimal_sum(out, i.argument, 1);
        out += '"';
      }
    }
    void operator()(double d) const {
      if (std::isfinite(d)) {
        decode::write_json_float(out, d);
      } else {
        // JSON has no form for NaN or the infinities.
        out += "null";
      }
    }
    void operator()(const std::string& s) const { decode::write_json_string(out, s); }
    void operator()(const RecordValue::ByteString& b) const {
      out += R"({"$bytes":")" + base64(b.data) + R"("})";
    }
    void operator()(const RecordValue::List& items) const {
      out += '[';
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        write(out, items[i]);
      }
      out += ']';
    }
    void operator()(const RecordValue::Map& members) const {
      out += '{';
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out += ',';
        decode::write_json_string(out, members[i].key);
        out += ':';
        write(out, members[i].value);
      }
      out += '}';
    }
    void operator()(const decode::Cid& cid) const {
      out += R"({"$link":")" + decode::cid_to_text(cid) + R"("})";
    }
  };
  std::visit(Writer{out}, value.v);
}

}  // namespace

// Doubles compare by value, so a record holding NaN is not equal even to itself.
bool operator==(const RecordValue& a, const RecordValue& b) { return a.v == b.v; }

Result<RecordValue, RecordError> read_record_value(Bytes block) {
  try {
    return Parser(block).record();
  } catch (RecordError& e) {
    return std::move(e);
  }
}

std::string record_json(const RecordValue& value) {
  std::string out;
  write(out, value);
  return out;
}

}  // namespace kestrelix::test
