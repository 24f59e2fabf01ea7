/*
 * Splits a JSON object into its members and unescapes string literals, checking the grammar on the
 * way. object_members drives a Scanner: it unescapes a key, lets skip_value walk over the value,
 * and keeps the slice between the two positions. The Scanner's cursor and its first failure are
 * the shared state; on false the caller stops and turns the failure into its own result. The
 * slices are views, so the input text must outlive the members, and string_value runs a fresh
 * Scanner over such a slice.
 */
#include "common/json_scan.h"

#include "kestrelix/decode/json_escape.h"

namespace kestrelix::tools {

namespace {

constexpr int kMaxDepth = 1024;

std::string escape_fault(decode::JsonEscapeError error) {
  switch (error) {
    case decode::JsonEscapeError::Letter:
      return "bad escape";
    case decode::JsonEscapeError::Hex:
      return "bad \\u escape";
    case decode::JsonEscapeError::PairHex:
    case decode::JsonEscapeError::LoneSurrogate:
      break;
  }
  return "lone surrogate";
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  std::size_t position() const { return pos_; }
  const std::string& failure() const { return failure_; }

  void skip_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool at_end() const { return pos_ == text_.size(); }
  // Skips whitespace even when the character does not match, and records no failure, so a caller
  // can test for an optional token or report the fault itself.
  bool consume(char c) {
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Keeps the first failure, since callers may report again as false travels outwards. An
  // unterminated key in a nested object keeps that message although skip_object then adds
  // "expected a member". Returning false lets callers write return fail(...).
  bool fail(std::string what) {
    if (failure_.empty()) {
      failure_ = "invalid JSON at offset " + std::to_string(pos_) + ": " + std::move(what);
    }
    return false;
  }

  // Reads a string literal into `out` (unescaped), when `out` is given.
  bool read_string(std::string* out) {
    skip_space();
    if (pos_ >= text_.size() || text_[pos_] != '"') return fail("expected a string");
    ++pos_;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return true;
      // Where char is signed, bytes of multi-byte UTF-8 characters are negative; without the cast
      // they would count as control characters.
      if (static_cast<unsigned char>(c) < 0x20) return fail("control character in string");
      if (c != '\\') {
        if (out) out->push_back(c);
        continue;
      }
      if (pos_ >= text_.size()) break;
      const char* p = text_.data() + pos_;
      // The helper starts after the backslash and advances p. The cursor follows p before the
      // result is tested, so a fault is reported at the place where the helper stopped.
      const Result<void, decode::JsonEscapeError> read =
          decode::read_json_escape(p, text_.data() + text_.size(), out);
      pos_ = static_cast<std::size_t>(p - text_.data());
      if (!read) return fail(escape_fault(read.error()));
    }
    return fail("unterminated string");
  }

  bool skip_value(int depth) {
    // Bounds the recursion. object_members starts at depth 1 and each array or object adds one, so
    // a value at depth 1024 passes and one at 1025 fails.
    if (depth > kMaxDepth) return fail("nesting too deep");
    skip_space();
    if (pos_ >= text_.size()) return fail("expected a value");
    const char c = text_[pos_];
    if (c == '"') return read_string(nullptr);
    if (c == '{') return skip_object(depth);
    if (c == '[') {
      ++pos_;
      // The empty array is settled here because the loop demands a value after each comma: "[1,]"
      // fails at offset 3, where the bracket is taken for a bad number.
      if (consume(']')) return true;
      do {
        if (!skip_value(depth + 1)) return false;
      } while (consume(','));
      return consume(']') || fail("expected ',' or ']'");
    }
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    return skip_number();
  }

  bool skip_object(int depth) {
    if (!consume('{')) return fail("expected an object");
    if (consume('}')) return true;
    do {
      if (!read_string(nullptr) || !consume(':')) return fail("expected a member");
      if (!skip_value(depth + 1)) return false;
    } while (consume(','));
    return consume('}') || fail("expected ',' or '}'");
  }

  std::string_view slice(std::size_t from) const { return text_.substr(from, pos_ - from); }

 private:
  // Compares just the word itself. In "truex" the literal passes, and the caller fails on the x
  // when it looks for the next token.
  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return fail("bad literal");
    pos_ += word.size();
    return true;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool skip_number() {
    auto digits = [this] {
      const std::size_t start = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      return pos_ - start;
    };
    const std::size_t start = pos_;
    // Goes back to the first character of the number, so that the reported offset points there and
    // not into its middle.
    auto bad = [this, start] {
      pos_ = start;
      return fail("bad number");
    };
    if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
    const std::size_t int_start = pos_;
    const std::size_t n = digits();
    // Rejects a missing integer part and leading zeros: "0" has one digit and passes, "01" has two
    // and starts with 0.
    if (n == 0 || (n > 1 && text_[int_start] == '0')) return bad();
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (digits() == 0) return bad();
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (digits() == 0) return bad();
    }
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string failure_;
};

}  // namespace

Result<std::vector<JsonMember>> object_members(std::string_view text) {
  Scanner s(text);
  std::vector<JsonMember> members;
  auto failed = [&s] { return Error(s.failure()); };
  if (!s.consume('{')) {
    s.fail("expected an object");
    return failed();
  }
  if (!s.consume('}')) {
    do {
      JsonMember m;
      if (!s.read_string(&m.key)) return failed();
      if (!s.consume(':')) {
        s.fail("expected ':'");
        return failed();
      }
      // The slice must begin at the value itself: for {"a": 12 } it is "12", without spaces.
      // integer_member depends on this, since std::from_chars accepts no leading space and the
      // whole slice has to be used.
      s.skip_space();
      const std::size_t start = s.position();
      if (!s.skip_value(1)) return failed();
      m.value = s.slice(start);
      members.push_back(std::move(m));
    } while (s.consume(','));
    if (!s.consume('}')) {
      s.fail("expected ',' or '}'");
      return failed();
    }
  }
  s.skip_space();
  if (!s.at_end()) {
    s.fail("trailing text");
    return failed();
  }
  return members;
}

std::optional<std::string_view> find_member(const std::vector<JsonMember>& members,
                                            std::string_view key) {
  // Members with the same key are all kept in the list, so the order decides which one is found.
  for (const JsonMember& m : members) {
    if (m.key == key) return m.value;
  }
  return std::nullopt;
}

std::optional<std::string> string_value(std::string_view raw) {
  Scanner s(raw);
  std::string out;
  if (!s.read_string(&out)) return std::nullopt;
  s.skip_space();
  // Text after the closing quote makes the whole input invalid; whitespace on either side is
  // accepted.
  if (!s.at_end()) return std::nullopt;
  return out;
}

std::optional<std::string> string_member(const std::vector<JsonMember>& members,
                                         std::string_view key) {
  std::optional<std::string_view> raw = find_member(members, key);
  if (!raw) return std::nullopt;
  return string_value(*raw);
}

}  // namespace kestrelix::tools
