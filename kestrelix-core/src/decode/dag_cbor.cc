#include "kestrelix/decode/dag_cbor.h"

#include <cmath>
#include <cstring>
#include <forward_list>
#include <limits>
#include <string_view>
#include <utility>

#include "decode/json_buffer.h"
#include "decode/map_key_order.h"
#include "decode/multibase.h"
#include "decode/special_bytes.h"
#include "kestrelix/decimal.h"
#include "kestrelix/decode/cbor_head.h"

namespace kestrelix::decode {

namespace {

constexpr std::uint64_t kCidTag = 42;
constexpr std::uint8_t kBreak = 0xff;
constexpr std::uint64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();

// Reads one record and writes its JSON text to out_ as it goes, with no value
// in between. Each read_ function returns false after storing the failure in
// error_. Nesting is bounded by the depth budget, so the native recursion is
// too.
class RecordReader {
 public:
  RecordReader(Bytes block, std::string& out)
      : p_(block.data()), end_(block.data() + block.size()), out_(out) {}

  bool read_record() {
    if (!read_item(kRecordDepthBudget)) return false;
    if (p_ != end_) return fail(RecordError::Kind::TrailingData);
    out_.finish();
    return true;
  }

  RecordError&& error() && { return std::move(error_); }

 private:
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

  // Replaces any earlier failure: a map's duplicate key outranks the failure
  // of a later entry.
  bool fail(RecordError::Kind kind, std::uint8_t byte = 0, std::string_view expected = {},
            std::string message = {}) {
    error_ = RecordError{kind, byte, std::string(expected), std::move(message)};
    return false;
  }
  bool fail_mismatch(std::string_view expected, std::uint8_t byte) {
    return fail(RecordError::Kind::TypeMismatch, byte, expected);
  }
  bool fail_message(std::string message) {
    return fail(RecordError::Kind::Message, 0, {}, std::move(message));
  }

  // Reads the argument that follows initial byte `initial`: in the byte
  // itself or in the 1, 2, 4 or 8 big-endian bytes after it.
  bool read_argument(std::uint8_t initial, std::uint64_t& argument) {
    if ((initial & 0x1f) < 24) {
      argument = initial & 0x1f;
      return true;
    }
    return read_long_argument(initial, argument);
  }
  // The rest of read_argument, out of the way of the short arguments.
  bool read_long_argument(std::uint8_t initial, std::uint64_t& argument) {
    switch (read_head_argument(initial, p_, end_, argument)) {
      case HeadArgument::Read:
        return true;
      case HeadArgument::Indefinite:
        return fail(RecordError::Kind::IndefiniteSize);
      case HeadArgument::Reserved:
        return fail(RecordError::Kind::UnsupportedByte, initial);
      case HeadArgument::EndOfInput:
        break;
    }
    return fail(RecordError::Kind::EndOfInput);
  }

  // Takes `size` bytes of string content that lie in the block.
  bool take(std::uint64_t size, const std::uint8_t*& data) {
    if (size > remaining()) return fail(RecordError::Kind::EndOfInput);
    data = p_;
    p_ += size;
    return true;
  }

  // After the initial byte of an indefinite-length string of major type
  // `major`: joins its definite chunks up to the break byte.
  bool read_chunks(std::uint8_t major, std::string_view type_name, std::string& out) {
    for (;;) {
      if (p_ == end_) return fail(RecordError::Kind::EndOfInput);
      const std::uint8_t initial = *p_++;
      if (initial == kBreak) return true;
      if (initial >> 5 != major) return fail_mismatch(type_name, initial);
      std::uint64_t size = 0;
      const std::uint8_t* data = nullptr;
      if (!read_argument(initial, size) || !take(size, data)) return false;
      out.append(reinterpret_cast<const char*>(data), size);
    }
  }

  // A definite or indefinite-length string of major type `major`: a definite
  // one is viewed in place, an indefinite one joined into a string of
  // joined_, which lives as long as the reader. `readable` is where the bytes
  // that may be read from the content on end.
  bool read_string(std::uint8_t major, std::string_view type_name, Bytes& content,
                   const std::uint8_t*& readable) {
    if (p_ == end_) return fail(RecordError::Kind::EndOfInput);
    const std::uint8_t initial = *p_++;
    if (initial >> 5 != major) return fail_mismatch(type_name, initial);
    if ((initial & 31) == 31) {
      std::string& joined = joined_.emplace_front();
      if (!read_chunks(major, type_name, joined)) return false;
      content = as_bytes(joined);
      readable = content.data() + content.size();
      return true;
    }
    std::uint64_t size = 0;
    const std::uint8_t* data = nullptr;
    if (!read_argument(initial, size) || !take(size, data)) return false;
    content = {data, size};
    readable = end_;
    return true;
  }

  // Writes text as a JSON string; false when it is not valid UTF-8.
  bool write_text(std::string_view text) {
    if (!out_.put_string_if_utf8(text)) return fail(RecordError::Kind::InvalidUtf8);
    return true;
  }

  // The content of tag 42: a byte string holding 0x00 and a binary CID.
  bool read_link() {
    Bytes content;
    const std::uint8_t* readable = nullptr;
    if (!read_string(2, "byte string", content, readable)) return false;
    if (content.size() < 2 || content[0] != 0x00) return fail_message("Invalid CID");
    ByteReader in(content.subspan(1));
    Result<Bytes, CidError> cid = read_cid_bytes(in);
    if (!cid)
      return fail_message("Failed to deserialize CID: " + std::string(describe(cid.error())));
    out_.put(R"({"$link":")");
    out_.append_string([&](std::string& s) { append_cid_text(s, *cid); });
    out_.put(R"("})");
    return true;
  }

  // Text of fewer than 256 bytes, the commonest item, when it lies whole in
  // the block: its content and `size`, with p_ moved past it. Otherwise
  // null, with p_ where it was; any failure is left to read_item.
  const char* short_text(std::size_t& size) {
    if (p_ == end_ || *p_ < 0x60 || *p_ > 0x78) return nullptr;
    const std::uint8_t* text = p_ + 1;
    size = *p_ - 0x60;
    if (size == 24) {
      if (text == end_) return nullptr;
      size = *text++;
    }
    if (size > static_cast<std::size_t>(end_ - text)) return nullptr;
    p_ = text + size;
    return reinterpret_cast<const char*>(text);
  }

  // An item of a list or map: text is read here, without the call.
  bool read_member(int budget) {
    std::size_t size = 0;
    const char* text = budget > 0 ? short_text(size) : nullptr;
    return text != nullptr ? write_text({text, size}) : read_item(budget);
  }

  bool read_list(std::uint64_t count, int budget) {
    out_.put('[');
    for (std::uint64_t i = 0; i < count; ++i) {
      if (i > 0) out_.put(',');
      if (!read_member(budget)) return false;
    }
    out_.put(']');
    return true;
  }

  // Members are written as they come; when their keys are not in byte order
  // already, the map's text is put in order once it is complete. The
  // members of this map are those of keys_ from `first` on, and only while
  // it is read.
  bool read_map(std::uint64_t count, int budget) {
    const std::size_t open = out_.at();
    const std::size_t first = keys_.open_map();
    bool ordered = true;
    out_.put('{');
    for (std::uint64_t i = 0; i < count; ++i) {
      if (i > 0) out_.put(',');
      MapMember member;
      member.begin = out_.at();
      if (!read_key(member)) return abandon_map(first);
      if (!read_member(budget)) return abandon_map(first);
      member.end = out_.at();
      if (!keys_.add(first, member)) ordered = false;
    }
    out_.put('}');
    const bool unique = ordered || keys_.reorder(out_, open, first);
    keys_.close_map(first);
    return unique || fail_message("Duplicate map key");
  }

  // After a failure inside the map whose members start at `first`: a key
  // repeated before the failing entry is the earlier failure.
  bool abandon_map(std::size_t first) {
    if (!keys_.sort_unique(first)) fail_message("Duplicate map key");
    keys_.close_map(first);
    return false;
  }

  // The bits of the first n bytes of a word as loaded from memory; all of
  // them from 8 on.
  static std::uint64_t first_bytes(std::size_t n) {
    return n >= 8 ? ~std::uint64_t{0} : ~(~std::uint64_t{0} << (8 * n));
  }

  // A map key, written as a JSON string, and the colon after it. A key of
  // up to 16 bytes that lie 16 bytes or more before the block's end is
  // looked at in two words; when it is ASCII with nothing to escape, it is
  // written from them.
  bool read_key(MapMember& member) {
    const std::size_t n = static_cast<std::size_t>(p_ != end_ ? *p_ : 0) - 0x60;
    if (n <= 16 && remaining() > 16) {
      const std::uint8_t* const k = p_ + 1;
      std::uint64_t w0;
      std::uint64_t w1;
      std::memcpy(&w0, k, sizeof w0);
      std::memcpy(&w1, k + 8, sizeof w1);
      const std::uint64_t keep0 = first_bytes(n);
      const std::uint64_t keep1 = n > 8 ? first_bytes(n - 8) : 0;
      if (((special_marks<true>(w0) & keep0) | (special_marks<true>(w1) & keep1)) == 0) {
        member.key = {reinterpret_cast<const char*>(k), n};
        member.head = __builtin_bswap64(w0 & keep0);
        p_ = k + n;
        out_.put_short_key(w0, w1, n);
        return true;
      }
    }
    Bytes key;
    const std::uint8_t* readable = nullptr;
    if (!read_string(3, "text string", key, readable)) return false;
    member.key = as_text(key);
    member.head = MapKeyOrder::key_head(key.data(), key.size(), readable);
    if (!write_text(member.key)) return false;
    out_.put(':');
    return true;
  }

  // The 4 or 8 bytes of a float after its initial byte, widened to a double;
  // NaN and the infinities are written as null.
  bool read_float(std::size_t width) {
    if (remaining() < width) return fail(RecordError::Kind::EndOfInput);
    const std::uint64_t bits = load_be(p_, width);
    p_ += width;
    double d;
    if (width == 4) {
      float f;
      const auto bits32 = static_cast<std::uint32_t>(bits);
      std::memcpy(&f, &bits32, sizeof f);
      d = f;
    } else {
      std::memcpy(&d, &bits, sizeof d);
    }
    if (std::isfinite(d)) {
      out_.append_string([&](std::string& s) { write_json_float(s, d); });
    } else {
      out_.put("null");
    }
    return true;
  }

  bool read_simple(std::uint8_t initial) {
    switch (initial) {
      case 0xf4:
        out_.put("false");
        return true;
      case 0xf5:
        out_.put("true");
        return true;
      case 0xf6:
        out_.put("null");
        return true;
      case 0xfa:
        return read_float(4);
      case 0xfb:
        return read_float(8);
      case kBreak:
        return fail(RecordError::Kind::IndefiniteSize);
      default:
        return fail(RecordError::Kind::UnsupportedByte, initial);
    }
  }

  // One item. It holds one unit of `budget` while it is read; an array or
  // map holds a second one while its members are read.
  bool read_item(int budget) {
    if (budget <= 0) return fail(RecordError::Kind::DepthLimit);
    --budget;
    if (p_ == end_) return fail(RecordError::Kind::EndOfInput);
    std::size_t size = 0;
    if (const char* text = short_text(size)) return write_text({text, size});
    const std::uint8_t initial = *p_++;
    const std::uint8_t major = initial >> 5;
    if (major == 7) return read_simple(initial);
    std::uint64_t argument = 0;
    if (!read_argument(initial, argument)) return false;
    switch (major) {
      case 0:
        out_.put_int(argument);
        return true;
      case 1:
        if (argument <= kMaxI64) {
          out_.put_int(-1 - static_cast<std::int64_t>(argument));
        } else {
          // Below the signed 64-bit range: -1 - argument as decimal text.
          out_.append_string([&](std::string& s) {
            s += "\"-";
            append_decimal_sum(s, argument, 1);
            s.push_back('"');
          });
        }
        return true;
      case 2: {
        const std::uint8_t* data = nullptr;
        if (!take(argument, data)) return false;
        out_.put(R"({"$bytes":")");
        out_.append_string([&](std::string& s) { append_base64(s, {data, argument}); });
        out_.put(R"("})");
        return true;
      }
      case 3: {
        const std::uint8_t* data = nullptr;
        if (!take(argument, data)) return false;
        return write_text({reinterpret_cast<const char*>(data), argument});
      }
      case 4:
      case 5:
        if (budget <= 0) return fail(RecordError::Kind::DepthLimit);
        return major == 4 ? read_list(argument, budget - 1) : read_map(argument, budget - 1);
      default:  // 6: tags
        if (argument != kCidTag) {
          return fail_mismatch("CBOR tag", static_cast<std::uint8_t>(argument));
        }
        return read_link();
    }
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  JsonBuffer out_;
  RecordError error_;
  MapKeyOrder keys_;
  // Indefinite-length keys joined from their chunks (never in valid records).
  std::forward_list<std::string> joined_;
};

}  // namespace

Result<void, RecordError> append_record_json(std::string& out, Bytes block) {
  const std::size_t size = out.size();
  RecordReader reader(block, out);
  if (reader.read_record()) return {};
  out.resize(size);
  return std::move(reader).error();
}

Result<JsonText, DecodeError> decode_record(Bytes block, Bytes cid) {
  JsonText json;
  // A record's text is mostly its block's text, plus quotes, and base32 and
  // base64 forms longer than the bytes they stand for.
  json.text.reserve(block.size() + block.size() / 2 + 16);
  Result<void, RecordError> read = append_record_json(json.text, block);
  if (!read) return DecodeError::record_cbor(cid_to_text(cid), std::move(read).error());
  return json;
}

Result<JsonText, DecodeError> decode_record(Bytes block, const Cid& cid) {
  std::uint8_t binary[kMaxCidBytes];
  return decode_record(block, Bytes(binary, put_cid_binary(binary, cid)));
}

}  // namespace kestrelix::decode
