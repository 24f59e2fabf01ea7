#include "kestrelix/decode/dag_cbor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "kestrelix/decode/multibase.h"

namespace kestrelix::decode {

namespace {

// Items reserved for an array or map before any is read: a declared count is
// only a claim, so storage grows with what the block really holds.
constexpr std::size_t kMaxReserve = 16;
constexpr std::uint64_t kCidTag = 42;
constexpr std::uint8_t kBreak = 0xff;
constexpr std::uint64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();

// Builds the record model. Each function stores a value in `out`, which
// holds null before.
struct RecordBuilder {
  using Value = RecordValue;
  using Member = RecordMember;
  static void null(Value&) {}
  static void boolean(Value& out, bool b) { out.v.emplace<bool>(b); }
  static void integer(Value& out, bool negative, std::uint64_t argument) {
    out.v.emplace<RecordValue::Integer>(RecordValue::Integer{negative, argument});
  }
  static void floating(Value& out, double d) { out.v.emplace<double>(d); }
  static void text(Value& out, const char* data, std::size_t size) {
    out.v.emplace<std::string>(data, size);
  }
  static void bytes(Value& out, Bytes b) {
    out.v.emplace<RecordValue::ByteString>().data.assign(as_text(b));
  }
  static void link(Value& out, const Cid& cid) { out.v.emplace<Cid>(cid); }
  static void list(Value& out, std::vector<Value>&& items) {
    out.v.emplace<RecordValue::List>(std::move(items));
  }
  static void map(Value& out, std::vector<Member>&& members) {
    out.v.emplace<RecordValue::Map>(std::move(members));
  }
};

// Builds the JSON form directly, without the record model in between.
struct JsonBuilder {
  using Value = JsonValue;
  using Member = JsonMember;
  static void null(Value&) {}
  static void boolean(Value& out, bool b) { out.variant().emplace<bool>(b); }
  static void integer(Value& out, bool negative, std::uint64_t argument) {
    if (!negative) {
      out.variant().emplace<std::uint64_t>(argument);
    } else if (argument <= kMaxI64) {
      out.variant().emplace<std::int64_t>(-1 - static_cast<std::int64_t>(argument));
    } else {
      // Below the signed 64-bit range: -1 - argument as decimal text.
      std::string& text = out.variant().emplace<std::string>("-");
      append_decimal_sum(text, argument, 1);
    }
  }
  static void floating(Value& out, double d) {
    if (std::isfinite(d)) out.variant().emplace<double>(d);
  }
  static void text(Value& out, const char* data, std::size_t size) {
    out.variant().emplace<std::string>(data, size);
  }
  static void bytes(Value& out, Bytes b) { append_base64(single_member(out, "$bytes"), b); }
  static void link(Value& out, const Cid& cid) {
    append_cid_text(single_member(out, "$link"), cid);
  }
  static void list(Value& out, std::vector<Value>&& items) {
    out.variant().emplace<JsonValue::Array>(std::move(items));
  }
  static void map(Value& out, std::vector<Member>&& members) {
    out.variant().emplace<JsonValue::Object>(std::move(members));
  }

 private:
  // Makes `out` the object {key: ""} and returns that empty string.
  static std::string& single_member(Value& out, std::string_view key) {
    JsonValue::Object& object = out.variant().emplace<JsonValue::Object>(1);
    object[0].key = key;
    return object[0].value.variant().emplace<std::string>();
  }
};

// Sorts members by key in byte order; false when a key occurs twice.
template <class Member>
bool sort_unique(std::vector<Member>& members) {
  // Keys nearly always differ in their first byte: decide on it inline.
  std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) {
    if (!a.key.empty() && !b.key.empty() && a.key[0] != b.key[0]) {
      return static_cast<unsigned char>(a.key[0]) < static_cast<unsigned char>(b.key[0]);
    }
    return a.key < b.key;
  });
  return std::adjacent_find(members.begin(), members.end(), [](const Member& a, const Member& b) {
           return a.key == b.key;
         }) == members.end();
}

// What both readers below share: the position in the block, the failure,
// and the reading of arguments and strings. Each read_ function returns
// false after storing the failure in error_.
class ReaderBase {
 public:
  explicit ReaderBase(Bytes block) : p_(block.data()), end_(block.data() + block.size()) {}

  RecordError&& error() && { return std::move(error_); }

 protected:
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
    const std::uint8_t info = initial & 31;
    if (info < 24) {
      argument = info;
      return true;
    }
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
      std::uint64_t size;
      const std::uint8_t* data = nullptr;
      if (!read_argument(initial, size) || !take(size, data)) return false;
      out.append(reinterpret_cast<const char*>(data), size);
    }
  }

  // A definite or indefinite-length string of major type `major`; a definite
  // one is viewed in place, an indefinite one joined into `joined`.
  bool read_string(std::uint8_t major, std::string_view type_name, std::string& joined,
                   Bytes& content) {
    if (p_ == end_) return fail(RecordError::Kind::EndOfInput);
    const std::uint8_t initial = *p_++;
    if (initial >> 5 != major) return fail_mismatch(type_name, initial);
    if ((initial & 31) == 31) {
      if (!read_chunks(major, type_name, joined)) return false;
      content = as_bytes(joined);
      return true;
    }
    std::uint64_t size;
    const std::uint8_t* data = nullptr;
    if (!read_argument(initial, size) || !take(size, data)) return false;
    content = {data, size};
    return true;
  }

  // The content of tag 42: a byte string holding 0x00 and a binary CID.
  bool read_link_cid(Cid& cid) {
    std::string joined;
    Bytes content;
    if (!read_string(2, "byte string", joined, content)) return false;
    if (content.size() < 2 || content[0] != 0x00) return fail_message("Invalid CID");
    ByteReader in(content.subspan(1));
    Result<Cid, std::string_view> read = read_cid(in);
    if (!read) return fail_message("Failed to deserialize CID: " + std::string(read.error()));
    cid = *read;
    return true;
  }

  // The 4 or 8 bytes of a float after its initial byte, widened to a double.
  bool read_float(std::size_t width, double& out) {
    if (remaining() < width) return fail(RecordError::Kind::EndOfInput);
    const std::uint64_t bits = load_be(p_, width);
    p_ += width;
    if (width == 4) {
      float f;
      const auto bits32 = static_cast<std::uint32_t>(bits);
      std::memcpy(&f, &bits32, sizeof f);
      out = f;
    } else {
      std::memcpy(&out, &bits, sizeof out);
    }
    return true;
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  RecordError error_;
};

// The strict reader. Nesting is bounded by the depth budget, so the native
// recursion is too.
template <class Builder>
class Reader : ReaderBase {
 public:
  using Value = typename Builder::Value;
  using Member = typename Builder::Member;
  using ReaderBase::error;
  using ReaderBase::ReaderBase;

  bool read_record(Value& out) {
    if (!read_item(out, kRecordDepthBudget)) return false;
    if (p_ != end_) return fail(RecordError::Kind::TrailingData);
    return true;
  }

 private:
  bool read_key(std::string& key) {
    std::string joined;
    Bytes content;
    if (!read_string(3, "text string", joined, content)) return false;
    if (!is_valid_utf8(content)) return fail(RecordError::Kind::InvalidUtf8);
    key.assign(as_text(content));
    return true;
  }

  bool read_link(Value& out) {
    Cid cid;
    if (!read_link_cid(cid)) return false;
    Builder::link(out, cid);
    return true;
  }

  bool read_list(Value& out, std::uint64_t count, int budget) {
    std::vector<Value> items;
    items.reserve(std::min<std::uint64_t>(count, kMaxReserve));
    for (std::uint64_t i = 0; i < count; ++i) {
      if (!read_item(items.emplace_back(), budget)) return false;
    }
    Builder::list(out, std::move(items));
    return true;
  }

  bool read_map(Value& out, std::uint64_t count, int budget) {
    std::vector<Member> members;
    members.reserve(std::min<std::uint64_t>(count, kMaxReserve));
    for (std::uint64_t i = 0; i < count; ++i) {
      Member& member = members.emplace_back();
      if (!read_key(member.key) || !read_item(member.value, budget)) {
        members.pop_back();
        // A key repeated before this entry is the earlier failure.
        if (!sort_unique(members)) return fail_message("Duplicate map key");
        return false;
      }
    }
    if (!sort_unique(members)) return fail_message("Duplicate map key");
    Builder::map(out, std::move(members));
    return true;
  }

  bool read_simple(Value& out, std::uint8_t initial) {
    switch (initial) {
      case 0xf4:
        Builder::boolean(out, false);
        return true;
      case 0xf5:
        Builder::boolean(out, true);
        return true;
      case 0xf6:
        Builder::null(out);
        return true;
      case 0xfa:
      case 0xfb: {
        double d = 0;
        if (!read_float(initial == 0xfa ? 4 : 8, d)) return false;
        Builder::floating(out, d);
        return true;
      }
      case kBreak:
        return fail(RecordError::Kind::IndefiniteSize);
      default:
        return fail(RecordError::Kind::UnsupportedByte, initial);
    }
  }

  // One item. It holds one unit of `budget` while it is read; an array or
  // map holds a second one while its members are read.
  bool read_item(Value& out, int budget) {
    if (budget <= 0) return fail(RecordError::Kind::DepthLimit);
    --budget;
    if (p_ == end_) return fail(RecordError::Kind::EndOfInput);
    const std::uint8_t initial = *p_++;
    const std::uint8_t major = initial >> 5;
    if (major == 7) return read_simple(out, initial);
    std::uint64_t argument;
    if (!read_argument(initial, argument)) return false;
    switch (major) {
      case 0:
      case 1:
        Builder::integer(out, major == 1, argument);
        return true;
      case 2: {
        const std::uint8_t* data = nullptr;
        if (!take(argument, data)) return false;
        Builder::bytes(out, {data, argument});
        return true;
      }
      case 3: {
        const std::uint8_t* data = nullptr;
        if (!take(argument, data)) return false;
        if (!is_valid_utf8({data, argument})) return fail(RecordError::Kind::InvalidUtf8);
        Builder::text(out, reinterpret_cast<const char*>(data), argument);
        return true;
      }
      case 4:
      case 5:
        if (budget <= 0) return fail(RecordError::Kind::DepthLimit);
        return major == 4 ? read_list(out, argument, budget - 1)
                          : read_map(out, argument, budget - 1);
      default:  // 6: tags
        if (argument != kCidTag) {
          return fail_mismatch("CBOR tag", static_cast<std::uint8_t>(argument));
        }
        return read_link(out);
    }
  }
};

// Writes a record's JSON text straight from its bytes: the text write_json
// makes of what Reader<JsonBuilder> reads, with no value in between. It
// checks what Reader checks but keeps no failure detail, and it gives up on
// indefinite-length keys (never in valid DAG-CBOR), whose joined text would
// not outlive the map: after false, read the block with Reader for the value
// or the failure.
class TextReader : ReaderBase {
 public:
  TextReader(Bytes block, std::string& out) : ReaderBase(block), out_(out) {}

  bool read_record() { return read_item(kRecordDepthBudget) && p_ == end_; }

 private:
  // A member of a map being read: its key and where "key":value lies in out_.
  struct Member {
    std::string_view key;
    std::size_t begin;
    std::size_t end;
  };

  // A definite-length string of major type `major`, viewed in place.
  bool read_definite(std::uint8_t major, Bytes& content) {
    if (p_ != end_ && (*p_ & 31) == 31) return false;
    std::string never_joined;
    return read_string(major, {}, never_joined, content);
  }

  bool read_link() {
    Cid cid;
    if (!read_link_cid(cid)) return false;
    out_ += R"({"$link":")";
    append_cid_text(out_, cid);
    out_ += R"("})";
    return true;
  }

  bool read_list(std::uint64_t count, int budget) {
    out_.push_back('[');
    for (std::uint64_t i = 0; i < count; ++i) {
      if (i > 0) out_.push_back(',');
      if (!read_item(budget)) return false;
    }
    out_.push_back(']');
    return true;
  }

  // Members are written as they come; when their keys are not in byte order
  // already, the map's text is put in order once it is complete.
  bool read_map(std::uint64_t count, int budget) {
    const std::size_t open = out_.size();
    const std::size_t first = members_.size();
    bool ordered = true;
    out_.push_back('{');
    for (std::uint64_t i = 0; i < count; ++i) {
      if (i > 0) out_.push_back(',');
      Bytes key;
      if (!read_definite(3, key) || !is_valid_utf8(key)) return false;
      const std::size_t begin = out_.size();
      write_json_string(out_, as_text(key));
      out_.push_back(':');
      if (!read_item(budget)) return false;
      if (members_.size() > first && !(members_.back().key < as_text(key))) ordered = false;
      members_.push_back({as_text(key), begin, out_.size()});
    }
    out_.push_back('}');
    const bool done = ordered || reorder(open, first);
    members_.resize(first);
    return done;
  }

  // Rewrites the map that starts at `open` with its members, from `first` on
  // in members_, in byte order of the key; false on a repeated key.
  bool reorder(std::size_t open, std::size_t first) {
    const auto begin = members_.begin() + static_cast<std::ptrdiff_t>(first);
    std::sort(begin, members_.end(),
              [](const Member& a, const Member& b) { return a.key < b.key; });
    if (std::adjacent_find(begin, members_.end(), [](const Member& a, const Member& b) {
          return a.key == b.key;
        }) != members_.end()) {
      return false;
    }
    scratch_.assign(out_, open);
    out_.resize(open + 1);
    for (auto m = begin; m != members_.end(); ++m) {
      if (m != begin) out_.push_back(',');
      out_.append(scratch_, m->begin - open, m->end - m->begin);
    }
    out_.push_back('}');
    return true;
  }

  bool write_float(std::size_t width) {
    double d = 0;
    if (!read_float(width, d)) return false;
    if (std::isfinite(d)) {
      write_json_float(out_, d);
    } else {
      out_ += "null";
    }
    return true;
  }

  bool read_simple(std::uint8_t initial) {
    switch (initial) {
      case 0xf4:
        out_ += "false";
        return true;
      case 0xf5:
        out_ += "true";
        return true;
      case 0xf6:
        out_ += "null";
        return true;
      case 0xfa:
        return write_float(4);
      case 0xfb:
        return write_float(8);
      default:
        return false;
    }
  }

  // Takes the budget as Reader::read_item does.
  bool read_item(int budget) {
    if (budget <= 0 || p_ == end_) return false;
    --budget;
    const std::uint8_t initial = *p_++;
    const std::uint8_t major = initial >> 5;
    if (major == 7) return read_simple(initial);
    std::uint64_t argument;
    if (!read_argument(initial, argument)) return false;
    switch (major) {
      case 0:
        write_json_uint(out_, argument);
        return true;
      case 1:
        if (argument <= kMaxI64) {
          write_json_int(out_, -1 - static_cast<std::int64_t>(argument));
        } else {
          out_ += "\"-";
          append_decimal_sum(out_, argument, 1);
          out_.push_back('"');
        }
        return true;
      case 2: {
        const std::uint8_t* data = nullptr;
        if (!take(argument, data)) return false;
        out_ += R"({"$bytes":")";
        append_base64(out_, {data, argument});
        out_ += R"("})";
        return true;
      }
      case 3: {
        const std::uint8_t* data = nullptr;
        if (!take(argument, data) || !is_valid_utf8({data, argument})) return false;
        write_json_string(out_, {reinterpret_cast<const char*>(data), argument});
        return true;
      }
      case 4:
      case 5:
        if (budget <= 0) return false;
        return major == 4 ? read_list(argument, budget - 1) : read_map(argument, budget - 1);
      default:  // 6: tags
        return argument == kCidTag && read_link();
    }
  }

  std::string& out_;
  std::vector<Member> members_;
  std::string scratch_;
};

template <class Builder>
Result<typename Builder::Value, RecordError> read_as(Bytes block) {
  Reader<Builder> reader(block);
  typename Builder::Value value;
  if (!reader.read_record(value)) return std::move(reader).error();
  return value;
}

}  // namespace

bool operator==(const RecordValue& a, const RecordValue& b) { return a.v == b.v; }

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

Result<RecordValue, RecordError> read_record(Bytes block) { return read_as<RecordBuilder>(block); }

JsonValue record_to_json(const RecordValue& value) {
  struct Convert {
    JsonValue operator()(std::nullptr_t) const { return {}; }
    JsonValue operator()(bool b) const { return b; }
    JsonValue operator()(const RecordValue::Integer& i) const {
      JsonValue out;
      JsonBuilder::integer(out, i.negative, i.argument);
      return out;
    }
    JsonValue operator()(double d) const {
      JsonValue out;
      JsonBuilder::floating(out, d);
      return out;
    }
    JsonValue operator()(const std::string& s) const { return s; }
    JsonValue operator()(const RecordValue::ByteString& b) const {
      JsonValue out;
      JsonBuilder::bytes(out, as_bytes(b.data));
      return out;
    }
    JsonValue operator()(const RecordValue::List& items) const {
      JsonValue::Array out;
      out.reserve(items.size());
      for (const RecordValue& item : items) out.push_back(record_to_json(item));
      return out;
    }
    JsonValue operator()(const RecordValue::Map& members) const {
      JsonValue::Object out;
      out.reserve(members.size());
      for (const RecordMember& m : members) out.push_back({m.key, record_to_json(m.value)});
      return out;
    }
    JsonValue operator()(const Cid& cid) const {
      JsonValue out;
      JsonBuilder::link(out, cid);
      return out;
    }
  };
  return std::visit(Convert{}, value.v);
}

Result<JsonValue, RecordFailure> decode_record_text(Bytes block, const Cid& cid) {
  JsonText json;
  // A record's text is mostly its block's text, plus quotes, and base32 and
  // base64 forms longer than the bytes they stand for.
  json.text.reserve(block.size() + block.size() / 2 + 16);
  if (TextReader(block, json.text).read_record()) return JsonValue(std::move(json));
  Result<JsonValue, RecordFailure> value = decode_record(block, cid);
  if (!value) return value;
  json.text.clear();
  write_json(json.text, *value);
  return JsonValue(std::move(json));
}

Result<JsonValue, RecordFailure> decode_record(Bytes block, const Cid& cid) {
  Result<JsonValue, RecordError> json = read_as<JsonBuilder>(block);
  if (!json) return RecordFailure{cid_to_text(cid), std::move(json).error()};
  return std::move(json).value();
}

}  // namespace kestrelix::decode
