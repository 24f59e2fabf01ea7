/*
 * Turns the text of a subscriber's request into a Request, or into a Refusal that says why not. A
 * hand-written reader walks the text once with a single pointer, filling the request as it meets
 * known members. Faults of syntax and faults of content are kept apart: the first stop the
 * reading, the second are noted while it goes on, and are reported only if the rest is well-formed
 * JSON. Both keep the earliest fault of their sort.
 */
#include "subscribe/request.h"

#include <algorithm>
#include <utility>

#include "kestrelix/bytes.h"
#include "kestrelix/decode/json_escape.h"
#include "kestrelix/ipc/resume_token.h"

namespace kestrelix::subscribe {
namespace {

// Indexed by the value of Reason, so the order here must follow that enum.
constexpr std::array<std::string_view, kReasons> kReasonLabels = {
    "invalid_json", "not_object",        "unknown_member",       "duplicate_member",
    "invalid_type", "invalid_value",     "too_many_entries",     "too_large",
    "timeout",      "too_many_requests", "too_many_subscribers", "busy",
    "no_event_log",
};

// The values index kMemberNames and the `seen` flags, so a new member needs its name at the same
// position below.
enum class Member : std::uint8_t { Collections, Dids, Kinds, Since, Resume };
constexpr std::array<std::string_view, 5> kMemberNames = {"collections", "dids", "kinds", "since",
                                                          "resume"};

// A decimal without sign or leading zeros that fits `max`.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
  // 20 digits are the most a 64-bit unsigned number can have. "0" is accepted, "07" is not.
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so `value` cannot overflow. With a `max` of 255 and 25 read so
    // far, a 5 passes since (255 - 5) / 10 is 25, and a 6 is refused since (255 - 6) / 10 is 24.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The bound that lets a parsed time be cast to int64_t without changing its value.
constexpr auto kMaxTime = static_cast<std::uint64_t>(INT64_MAX);

std::optional<Member> member_named(std::string_view name) {
  for (std::size_t i = 0; i < kMemberNames.size(); ++i) {
    if (kMemberNames[i] == name) return static_cast<Member>(i);
  }
  return std::nullopt;
}

// What a refusal says of a malformed escape in a string.
std::string escape_fault(decode::JsonEscapeError error) {
  // Has no default, so a compiler that warns about unhandled enum values can point out a new one
  // here.
  switch (error) {
    case decode::JsonEscapeError::Letter:
      return "invalid escape in a string";
    case decode::JsonEscapeError::Hex:
    case decode::JsonEscapeError::PairHex:
      return "invalid \\u escape";
    case decode::JsonEscapeError::LoneSurrogate:
      break;
  }
  return "lone surrogate in a string";
}

// A strict JSON reader (RFC 8259: one value, optional blanks around it, UTF-8
// text, no lone surrogates) that keeps only what a request needs: the top
// object's members whose values are arrays of strings. Everything else is
// checked and skipped. The first fault in the text wins; a fault in what the
// request says is kept aside until the whole text proved to be JSON.
class Reader {
 public:
  // Keeps pointers into `text`, which must outlive the reader. The strings put into the request
  // are copies and do not depend on it.
  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  Result<Request, Refusal> read() {
    // Checked once for the whole text up front, so the string reader can pass over bytes above
    // ASCII without decoding them.
    if (!is_valid_utf8(as_bytes(std::string_view(p_, end_ - p_)))) {
      return syntax("the request is not UTF-8 text");
    }
    blanks();
    if (p_ == end_) return syntax("the request is empty");
    if (*p_ == '{') {
      if (!top_object()) return std::move(*syntax_);
    } else {
      // A value that is no object is still read to its end, so broken JSON is reported as
      // invalid_json and only sound JSON as not_object.
      if (!value(1)) return std::move(*syntax_);
      fault(Reason::NotObject, {}, "the request must be a JSON object");
    }
    blanks();
    if (p_ != end_) return syntax("trailing characters after the JSON value");
    // Comes after the check for trailing characters: a request with an unknown member and stray
    // text behind it is refused for the stray text.
    if (fault_) return std::move(*fault_);
    return std::move(request_);
  }

 private:
  Refusal syntax(std::string message) {
    return Refusal{Reason::InvalidJson, {}, std::move(message)};
  }
  // Each path that returns false must pass through here, because read() dereferences syntax_ on
  // false without looking. Returning false lets callers write `return fail(...)`.
  bool fail(std::string message) {
    if (!syntax_) syntax_ = syntax(std::move(message));
    return false;
  }
  // Does not stop the reading. Callers still have to consume the value at hand and return true, or
  // the text after it would be misread.
  void fault(Reason reason, std::string member, std::string message) {
    if (!fault_) fault_ = Refusal{reason, std::move(member), std::move(message)};
  }

  void blanks() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  // Skips blanks even when `c` is not found. A false result is no fault in itself; the caller
  // decides whether the character was required.
  bool eat(char c) {
    blanks();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  bool top_object() {
    ++p_;  // '{'
    if (eat('}')) return true;
    std::array<bool, kMemberNames.size()> seen{};
    // `continue` in this loop jumps to the eat(',') condition, so a refused member still needs its
    // comma or the closing brace. After a comma a name must follow, which rules out a trailing
    // comma.
    do {
      blanks();
      std::string name;
      if (p_ == end_ || *p_ != '"') return fail("expected a member name");
      if (!string(&name)) return false;
      if (!eat(':')) return fail("expected ':' after a member name");
      const std::optional<Member> member = member_named(name);
      if (!member) {
        // The value is skipped at depth 2, since a container there lies inside the top object,
        // which is depth 1.
        fault(Reason::UnknownMember, name, "unknown member `" + name + "`");
        if (!value(2)) return false;
        continue;
      }
      const auto index = static_cast<std::size_t>(*member);
      // The first occurrence stays in the request and the repeat is only checked as JSON. A name
      // counts as seen even if its value is then refused.
      if (seen[index]) {
        fault(Reason::DuplicateMember, name, "`" + name + "` is given twice");
        if (!value(2)) return false;
        continue;
      }
      seen[index] = true;
      if (*member == Member::Since) {
        if (!since()) return false;
      } else if (*member == Member::Resume) {
        if (!resume()) return false;
      } else if (!list(*member)) {
        return false;
      }
    } while (eat(','));
    if (!eat('}')) return fail("expected ',' or '}' in an object");
    // Both members write request_.start, so the later one would silently win. The check waits for
    // the end of the object because they may come in either order.
    if (seen[static_cast<std::size_t>(Member::Since)] &&
        seen[static_cast<std::size_t>(Member::Resume)]) {
      fault(Reason::InvalidValue, "resume", "`since` and `resume` cannot both be given");
    }
    return true;
  }

  // `since`: a time_us, a non-negative integer.
  bool since() {
    blanks();
    // Taken after the blanks, and a number stops at its last character, so `text` below is the
    // bare number.
    const char* start = p_;
    if (!value(2)) return false;
    const std::string_view text(start, p_ - start);
    // A leading minus counts as an integer here, so -5 is refused for its value by parse_decimal,
    // while 1.5, 1e3 and "12" in quotes are refused for their type.
    const bool integer = !text.empty() && (text[0] == '-' || (text[0] >= '0' && text[0] <= '9')) &&
                         text.find_first_of(".eE") == std::string_view::npos;
    if (!integer) {
      fault(Reason::InvalidType, "since", "`since` must be an integer (a time_us)");
      return true;
    }
    const std::optional<std::uint64_t> time = parse_decimal(text, kMaxTime);
    if (!time) {
      fault(Reason::InvalidValue, "since",
            "`since` must be a time_us from 0 to " + std::to_string(kMaxTime));
      return true;
    }
    request_.start = Start{static_cast<std::int64_t>(*time), std::nullopt};
    return true;
  }

  // `resume`: a token as a string.
  bool resume() {
    blanks();
    // At the end of the text this notes a fault and then fails in value(), and the syntax error is
    // the one reported.
    if (p_ == end_ || *p_ != '"') {
      fault(Reason::InvalidType, "resume", "`resume` must be a string");
      return value(2);
    }
    std::string token;
    if (!string(&token)) return false;
    const std::optional<ipc::ResumeToken> resume = ipc::parse_resume_token(token);
    if (!resume) {
      fault(Reason::InvalidValue, "resume", "`resume` must be a token TIME_US:COUNT");
      return true;
    }
    // The count marks a resume: it becomes the second member of Start, which `since` leaves empty.
    request_.start = Start{resume->time_us, resume->count};
    return true;
  }

  // The value of a known member: an array of strings is kept, anything else
  // is checked, skipped and refused.
  bool list(Member member) {
    const std::string name(kMemberNames[static_cast<std::size_t>(member)]);
    blanks();
    if (p_ == end_ || *p_ != '[') {
      fault(Reason::InvalidType, name, "`" + name + "` must be an array of strings");
      return value(2);
    }
    ++p_;
    std::vector<std::string> entries;
    bool typed = true;
    const std::size_t limit = member == Member::Collections ? kMaxCollections
                              : member == Member::Dids      ? kMaxDids
                                                            : kMaxCollections;
    if (!eat(']')) {
      do {
        blanks();
        if (p_ != end_ && *p_ == '"') {
          std::string entry;
          if (!string(&entry)) return false;
          // One entry past the limit is enough to tell that there are too many. Later ones are
          // read and checked but not stored, so a long array does not grow the list further.
          if (typed && entries.size() < limit + 1) entries.push_back(std::move(entry));
        } else {
          // One wrong element spoils the list, yet the rest is still read to find any syntax
          // error. A trailing comma also lands here and fails, since `]` starts no value.
          typed = false;
          if (!value(3)) return false;
        }
      } while (eat(','));
      if (!eat(']')) return fail("expected ',' or ']' in an array");
    }
    // Goes before the count, so a list with both faults is refused for its type.
    if (!typed) {
      fault(Reason::InvalidType, name, "`" + name + "` must be an array of strings");
      return true;
    }
    if (entries.size() > limit) {
      fault(Reason::TooManyEntries, name,
            "`" + name + "` has more than " + std::to_string(limit) + " entries");
      return true;
    }
    // An empty array arrives here as an empty list and is stored as one, which differs from an
    // absent member: it lets nothing through.
    keep(member, std::move(entries));
    return true;
  }

  void keep(Member member, std::vector<std::string> entries) {
    switch (member) {
      case Member::Since:
      case Member::Resume:
        return;
      case Member::Collections:
        request_.collections = std::move(entries);
        return;
      case Member::Dids:
        request_.dids = std::move(entries);
        return;
      case Member::Kinds: {
        std::vector<decode::EventKind> kinds;
        for (const std::string& entry : entries) {
          std::optional<decode::EventKind> kind;
          for (std::size_t k = 0; k < decode::kEventKinds; ++k) {
            const auto candidate = static_cast<decode::EventKind>(k);
            if (decode::label(candidate) == entry) kind = candidate;
          }
          // Leaves request_.kinds unset, which would mean every kind, but the noted fault keeps
          // the request from being returned.
          if (!kind) {
            fault(Reason::InvalidValue, "kinds",
                  "unknown kind `" + entry + "`: expected commit, identity or account");
            return;
          }
          kinds.push_back(*kind);
        }
        request_.kinds = std::move(kinds);
        return;
      }
    }
  }

  // Any value, checked and skipped; `depth` counts the arrays and objects it
  // lies in, the top object included.
  bool value(std::size_t depth) {
    blanks();
    if (p_ == end_) return fail("unexpected end of the request");
    switch (*p_) {
      case '"':
        return string(nullptr);
      case '{':
      case '[':
        return container(depth);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      // Whatever starts no other value lands here, so a stray `x` or `]` is reported by number()
      // as an invalid value.
      default:
        return number();
    }
  }

  bool container(std::size_t depth) {
    // Bounds the recursion between value() and container(), and with it the stack a deeply nested
    // request can use.
    if (depth > kMaxDepth) {
      return fail("arrays and objects nest deeper than " + std::to_string(kMaxDepth));
    }
    // Reads the opening bracket and steps past it in one go; value() has made sure that it is one
    // of the two.
    const bool object = *p_++ == '{';
    const char close = object ? '}' : ']';
    if (eat(close)) return true;
    do {
      if (object) {
        blanks();
        if (p_ == end_ || *p_ != '"') return fail("expected a member name");
        if (!string(nullptr)) return false;
        if (!eat(':')) return fail("expected ':' after a member name");
      }
      if (!value(depth + 1)) return false;
    } while (eat(','));
    if (!eat(close))
      return fail(object ? "expected ',' or '}' in an object" : "expected ',' or ']' in an array");
    return true;
  }

  bool literal(std::string_view word) {
    // The length test comes first so that the view never reaches past the end. "truex" passes here
    // with the x left over, which the caller then refuses in place of a comma or bracket.
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word) {
      return fail("invalid literal");
    }
    p_ += word.size();
    return true;
  }

  bool digits() {
    const char* start = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != start;
  }

  bool number() {
    if (p_ != end_ && *p_ == '-') ++p_;
    if (p_ == end_) return fail("invalid number");
    // A leading zero ends the integer part: of "012" only the 0 is taken, and the 1 fails in the
    // caller as an unexpected character.
    if (*p_ == '0') {
      ++p_;
    } else if (!digits()) {
      return fail("invalid value");
    }
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      // A point or an exponent needs a digit after it, so "1." and "1e+" are refused.
      if (!digits()) return fail("invalid number");
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return fail("invalid number");
    }
    return true;
  }

  // A string at p_ (its opening quote); its text goes to `out` when given.
  // The whole text is known to be UTF-8, so only escapes and control
  // characters need checking here.
  bool string(std::string* out) {
    ++p_;
    for (;;) {
      const char* run = p_;
      // The cast matters where char is signed: bytes of 0x80 and up would be negative there and be
      // taken for control characters.
      while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) {
        ++p_;
      }
      // Appends the whole run of plain characters at once, before the character that ended it is
      // looked at.
      if (out != nullptr) out->append(run, p_);
      if (p_ == end_) return fail("unterminated string");
      const char c = *p_++;
      if (c == '"') return true;
      if (c != '\\') return fail("control character in a string");
      if (p_ == end_) return fail("unterminated string");
      // p_ stands just past the backslash, and the loop goes on from wherever the escape reader
      // leaves it. `out` may be null here, when the string is only being skipped.
      if (Result<void, decode::JsonEscapeError> read = decode::read_json_escape(p_, end_, out);
          !read) {
        return fail(escape_fault(read.error()));
      }
    }
  }

  const char* p_;
  const char* end_;
  Request request_;
  std::optional<Refusal> syntax_;
  std::optional<Refusal> fault_;
};

}  // namespace

std::string_view label(Reason reason) { return kReasonLabels[static_cast<std::size_t>(reason)]; }

// The reader lives only for this call, so `payload` need not outlast it.
Result<Request, Refusal> parse_request(std::string_view payload) { return Reader(payload).read(); }

}  // namespace kestrelix::subscribe
