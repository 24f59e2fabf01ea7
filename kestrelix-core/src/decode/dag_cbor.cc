#include "kestrelix/decode/dag_cbor.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <forward_list>
#include <limits>
#include <memory_resource>
#include <string_view>
#include <utility>
#include <vector>

#include "decode/multibase.h"

namespace kestrelix::decode {

namespace {

constexpr std::uint64_t kCidTag = 42;
constexpr std::uint8_t kBreak = 0xff;
constexpr std::uint64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();

// Reads one record and writes its JSON text as it goes, with no value in
// between. Each read_ function returns false after storing the failure in
// error_. Nesting is bounded by the depth budget, so the native recursion is
// too.
//
// The text is written through d_ into out_, which is kept longer than the text
// so far: room(n) makes sure that n more bytes fit before limit_, growing out_
// in large steps, and the text is cut to its length at the end.
class RecordReader {
 public:
  RecordReader(Bytes block, std::string& out)
      : p_(block.data()), end_(block.data() + block.size()), out_(out) {
    const std::size_t at = out_.size();
    out_.resize(std::max(out_.capacity(), at + kMinRoom));
    sync(at);
    members_.reserve(kInlineMembers);
  }

  bool read_record() {
    if (!read_item(kRecordDepthBudget)) return false;
    if (p_ != end_) return fail(RecordError::Kind::TrailingData);
    out_.resize(at());
    return true;
  }

  RecordError&& error() && { return std::move(error_); }

 private:
  static constexpr std::size_t kMinRoom = 64;
  static constexpr std::size_t kInlineMembers = 32;
  // The longest map text that reorder copies to the stack.
  static constexpr std::size_t kSmallMap = 2048;
  // The most members that sort_unique puts in order one at a time.
  static constexpr std::ptrdiff_t kInsertionSort = 16;

  // A member of a map being read: its key, the key's first 8 bytes as a
  // big-endian number (zeros past its end), which orders most keys with one
  // comparison, and where "key":value lies in out_.
  struct Member {
    std::uint64_t head;
    std::string_view key;
    std::size_t begin;
    std::size_t end;
  };

  static bool before(const Member& a, const Member& b) {
    return a.head != b.head ? a.head < b.head : a.key < b.key;
  }
  static bool same_key(const Member& a, const Member& b) {
    return a.head == b.head && a.key == b.key;
  }

  // The head of the `n` byte key at k, of which the bytes up to `readable`
  // may be read.
  static std::uint64_t key_head(const std::uint8_t* k, std::size_t n,
                                const std::uint8_t* readable) {
    if (readable - k >= 8) {
      const std::uint64_t w = load_be(k, 8);
      return n >= 8 ? w : w & ~(~std::uint64_t{0} >> (8 * n));
    }
    std::uint64_t head = 0;
    for (std::size_t i = 0; i < n && i < 8; ++i) head |= std::uint64_t{k[i]} << (56 - 8 * i);
    return head;
  }

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

  // Where the text written so far ends in out_.
  std::size_t at() const { return static_cast<std::size_t>(d_ - base_); }
  // Points d_ at `at` in out_, base_ at its start and limit_ at its end,
  // after out_ has changed.
  void sync(std::size_t at) {
    base_ = out_.data();
    d_ = base_ + at;
    limit_ = base_ + out_.size();
  }
  void room(std::size_t n) {
    if (static_cast<std::size_t>(limit_ - d_) < n) [[unlikely]]
      grow(n);
  }
  [[gnu::noinline]] void grow(std::size_t n) {
    const std::size_t at = this->at();
    out_.resize(std::max({at + n, out_.capacity(), 2 * out_.size()}));
    sync(at);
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
  // Lets `append` add to out_ as to any string, then writes on after what it
  // added.
  template <class Append>
  void append_string(Append append) {
    out_.resize(at());
    append(out_);
    const std::size_t end = out_.size();
    out_.resize(std::max(out_.capacity(), end + kMinRoom));
    sync(end);
  }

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
    const std::uint8_t info = initial & 31;
    if (info < 24) {
      argument = info;
      return true;
    }
    return read_long_argument(initial, argument);
  }
  bool read_long_argument(std::uint8_t initial, std::uint64_t& argument) {
    const std::uint8_t info = initial & 31;
    if (info == 31) return fail(RecordError::Kind::IndefiniteSize);
    if (info > 27) return fail(RecordError::Kind::UnsupportedByte, initial);
    const std::size_t width = std::size_t{1} << (info - 24);
    if (remaining() < width) return fail(RecordError::Kind::EndOfInput);
    argument = load_be(p_, width);
    p_ += width;
    return true;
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
    room(text.size() + 2);
    const std::size_t end = put_json_string_if_utf8(out_, at(), text);
    if (end == std::string::npos) return fail(RecordError::Kind::InvalidUtf8);
    sync(end);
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
    put(R"({"$link":")");
    append_string([&](std::string& s) { append_cid_text(s, *cid); });
    put(R"("})");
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
    put('[');
    for (std::uint64_t i = 0; i < count; ++i) {
      if (i > 0) put(',');
      if (!read_member(budget)) return false;
    }
    put(']');
    return true;
  }

  // Members are written as they come; when their keys are not in byte order
  // already, the map's text is put in order once it is complete. The
  // members of this map are members_ from `first` on, and only while it is
  // read.
  bool read_map(std::uint64_t count, int budget) {
    const std::size_t open = at();
    const std::size_t first = members_.size();
    bool ordered = true;
    put('{');
    for (std::uint64_t i = 0; i < count; ++i) {
      if (i > 0) put(',');
      Member member;
      member.begin = at();
      if (!read_key(member)) return abandon_map(first);
      if (!read_member(budget)) return abandon_map(first);
      member.end = at();
      if (members_.size() > first && !before(members_.back(), member)) ordered = false;
      members_.push_back(member);
    }
    put('}');
    const bool unique = ordered || reorder(open, first);
    members_.resize(first);
    return unique || fail_message("Duplicate map key");
  }

  // After a failure inside the map whose members start at `first`: a key
  // repeated before the failing entry is the earlier failure.
  bool abandon_map(std::size_t first) {
    if (!sort_unique(first)) fail_message("Duplicate map key");
    members_.resize(first);
    return false;
  }

  // The bytes of w, as loaded from memory, that are below 0x20, are 0x80 or
  // above, or are '"' or '\\', as their high bits. A byte is marked only
  // when it or a byte before it is one of those.
  static std::uint64_t special_marks(std::uint64_t w) {
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    const std::uint64_t quote = w ^ (kOnes * '"');
    const std::uint64_t backslash = w ^ (kOnes * '\\');
    return (w | ((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) |
            ((backslash - kOnes) & ~backslash)) &
           (kOnes * 0x80);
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
  bool read_key(Member& member) {
    const std::size_t n = static_cast<std::size_t>(p_ != end_ ? *p_ : 0) - 0x60;
    if (n <= 16 && remaining() > 16) {
      const std::uint8_t* const k = p_ + 1;
      std::uint64_t w0;
      std::uint64_t w1;
      std::memcpy(&w0, k, sizeof w0);
      std::memcpy(&w1, k + 8, sizeof w1);
      const std::uint64_t keep0 = first_bytes(n);
      const std::uint64_t keep1 = n > 8 ? first_bytes(n - 8) : 0;
      if (((special_marks(w0) & keep0) | (special_marks(w1) & keep1)) == 0) {
        member.key = {reinterpret_cast<const char*>(k), n};
        member.head = __builtin_bswap64(w0 & keep0);
        p_ = k + n;
        room(19);
        d_[0] = '"';
        std::memcpy(d_ + 1, &w0, sizeof w0);
        std::memcpy(d_ + 9, &w1, sizeof w1);
        d_[n + 1] = '"';
        d_[n + 2] = ':';
        d_ += n + 3;
        return true;
      }
    }
    Bytes key;
    const std::uint8_t* readable = nullptr;
    if (!read_string(3, "text string", key, readable)) return false;
    member.key = as_text(key);
    member.head = key_head(key.data(), key.size(), readable);
    if (!write_text(member.key)) return false;
    put(':');
    return true;
  }

  // Sorts members_ from `first` on by key in byte order; false when a key
  // occurs twice.
  // The few members of most maps are put in place one at a time: a key
  // repeated lands right after its first occurrence.
  bool sort_unique(std::size_t first) {
    Member* const begin = members_.data() + first;
    Member* const end = members_.data() + members_.size();
    if (end - begin > kInsertionSort) {
      std::sort(begin, end, before);
      return std::adjacent_find(begin, end, same_key) == end;
    }
    for (Member* m = begin + 1; m < end; ++m) {
      const Member member = *m;
      Member* to = m;
      for (; to != begin && before(member, to[-1]); --to) *to = to[-1];
      if (to != begin && same_key(to[-1], member)) return false;
      *to = member;
    }
    return true;
  }

  // Rewrites the map that starts at `open` with its members, from `first` on
  // in members_, in byte order of the key; false on a repeated key. The map's
  // text is copied aside, to the stack when it is small and else past its
  // end, and the members written back from there.
  bool reorder(std::size_t open, std::size_t first) {
    if (!sort_unique(first)) return false;
    const std::size_t size = at() - open;
    char small[kSmallMap];
    char* copy = small;
    if (size > sizeof small) {
      room(size);
      copy = d_;
    }
    std::memcpy(copy, base_ + open, size);
    char* w = base_ + open + 1;
    const auto begin = members_.begin() + static_cast<std::ptrdiff_t>(first);
    for (auto m = begin; m != members_.end(); ++m) {
      if (m != begin) *w++ = ',';
      std::memcpy(w, copy + (m->begin - open), m->end - m->begin);
      w += m->end - m->begin;
    }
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
      append_string([&](std::string& s) { write_json_float(s, d); });
    } else {
      put("null");
    }
    return true;
  }

  bool read_simple(std::uint8_t initial) {
    switch (initial) {
      case 0xf4:
        put("false");
        return true;
      case 0xf5:
        put("true");
        return true;
      case 0xf6:
        put("null");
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
        room(20);
        d_ = std::to_chars(d_, d_ + 20, argument).ptr;
        return true;
      case 1:
        if (argument <= kMaxI64) {
          room(20);
          d_ = std::to_chars(d_, d_ + 20, -1 - static_cast<std::int64_t>(argument)).ptr;
        } else {
          // Below the signed 64-bit range: -1 - argument as decimal text.
          append_string([&](std::string& s) {
            s += "\"-";
            append_decimal_sum(s, argument, 1);
            s.push_back('"');
          });
        }
        return true;
      case 2: {
        const std::uint8_t* data = nullptr;
        if (!take(argument, data)) return false;
        put(R"({"$bytes":")");
        append_string([&](std::string& s) { append_base64(s, {data, argument}); });
        put(R"("})");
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
  std::string& out_;
  char* d_ = nullptr;
  char* limit_ = nullptr;
  char* base_ = nullptr;
  RecordError error_;
  // The members of the maps being read, outermost first; the usual few lie
  // in member_space_.
  alignas(Member) std::array<std::byte, kInlineMembers * sizeof(Member)> member_space_;
  std::pmr::monotonic_buffer_resource member_arena_{member_space_.data(), member_space_.size()};
  std::pmr::vector<Member> members_{&member_arena_};
  // Indefinite-length keys joined from their chunks (never in valid records).
  std::forward_list<std::string> joined_;
};

}  // namespace

std::string describe(const RecordError& e) {
  using Kind = RecordError::Kind;
  const std::string byte = {'0', 'x', kHexDigits[e.byte >> 4], kHexDigits[e.byte & 15]};
  switch (e.kind) {
    case Kind::EndOfInput:
      return "end of input";
    case Kind::DepthLimit:
      return "depth limit";
    case Kind::IndefiniteSize:
      return "indefinite size";
    case Kind::TrailingData:
      return "trailing data";
    case Kind::InvalidUtf8:
      return "invalid UTF-8";
    case Kind::UnsupportedByte:
      return "unsupported initial byte " + byte;
    case Kind::TypeMismatch:
      return "type mismatch: expected " + e.expected + ", found " + byte;
    case Kind::Message:
      return e.message;
  }
  return "unknown record error";
}

Result<void, RecordError> append_record_json(std::string& out, Bytes block) {
  const std::size_t size = out.size();
  RecordReader reader(block, out);
  if (reader.read_record()) return {};
  out.resize(size);
  return std::move(reader).error();
}

Result<JsonValue, RecordFailure> decode_record(Bytes block, Bytes cid) {
  JsonText json;
  // A record's text is mostly its block's text, plus quotes, and base32 and
  // base64 forms longer than the bytes they stand for.
  json.text.reserve(block.size() + block.size() / 2 + 16);
  Result<void, RecordError> read = append_record_json(json.text, block);
  if (!read) return RecordFailure{cid_to_text(cid), std::move(read).error()};
  return JsonValue(std::move(json));
}

Result<JsonValue, RecordFailure> decode_record(Bytes block, const Cid& cid) {
  std::uint8_t binary[kMaxCidBytes];
  return decode_record(block, Bytes(binary, put_cid_binary(binary, cid)));
}

}  // namespace kestrelix::decode
