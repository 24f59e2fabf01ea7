/*
 * Checks parse_request from both sides: payloads it must turn into a given Request, and payloads
 * it must refuse with an exact reason, member and message. Each table runs through a loop that
 * parses one payload and compares the whole result, so rewording a message fails here as surely as
 * changing a rule. A last test holds payloads against kMaxRequestBytes and the entry limits. The
 * cases share no state, so their order within a table is free.
 */
#include "subscribe/request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrelix::subscribe {
namespace {

// A request of the members given; the others absent.
Request request_of(std::optional<std::vector<std::string>> collections,
                   std::optional<std::vector<std::string>> dids = std::nullopt,
                   std::optional<std::vector<decode::EventKind>> kinds = std::nullopt) {
  // The start position stays absent here, so the cases with `since` or `resume` spell out all four
  // members instead. A list left as nullopt means the member was not in the payload, which is not
  // the same as an empty list.
  return Request{std::move(collections), std::move(dids), std::move(kinds), std::nullopt};
}

using decode::EventKind;
using Names = std::vector<std::string>;

// An absent member must read as nullopt and `[]` as a present but empty list. Order and repeats
// are kept: two times "identity" gives two entries. `since` fills only the first half of Start,
// while `resume` fills both, so "5:0" is Start{5, 0} and not Start{5, nullopt}.
TEST(SubscriptionRequest, ReadsWhatItAsksFor) {
  struct Case {
    std::string payload;
    Request request;
  };
  const std::vector<Case> cases = {
      {"{}", {}},
      {" \t\r\n{ } \n", {}},
      {R"({"collections":["a.b","a.*"],"dids":["did:x"],"kinds":["commit","account"]})",
       request_of(Names{"a.b", "a.*"}, Names{"did:x"},
                  std::vector<EventKind>{EventKind::Commit, EventKind::Account})},
      {R"({"collections":[],"dids":[],"kinds":[]})",
       request_of(Names{}, Names{}, std::vector<EventKind>{})},
      {R"({"dids":["a\"b\\c\/d\b\f\n\r\t","\u00e9\ud83d\ude00",""]})",
       request_of(std::nullopt, Names{"a\"b\\c/d\b\f\n\r\t", "\xc3\xa9\xf0\x9f\x98\x80", ""})},
      {"{\"collections\":[\"\xc3\xa9.*\"]}", request_of(Names{"\xc3\xa9.*"})},
      {R"({"kinds":["identity","identity"]})",
       {std::nullopt, std::nullopt,
        std::vector<EventKind>{EventKind::Identity, EventKind::Identity}, std::nullopt}},
      {R"({"since":0})", {std::nullopt, std::nullopt, std::nullopt, Start{0, std::nullopt}}},
      {R"({"kinds":["commit"],"since":9223372036854775807})",
       {std::nullopt, std::nullopt, std::vector<EventKind>{EventKind::Commit},
        Start{INT64_MAX, std::nullopt}}},
      {R"({"resume":"1734489600123456:2"})",
       {std::nullopt, std::nullopt, std::nullopt, Start{1734489600123456, 2}}},
      {R"({"resume":"5:0"})", {std::nullopt, std::nullopt, std::nullopt, Start{5, 0}}},
  };
  for (const Case& c : cases) {
    const Result<Request, Refusal> read = parse_request(c.payload);
    // Stops before the dereference below, which needs a parsed request.
    ASSERT_TRUE(read) << c.payload << ": " << read.error().message;
    EXPECT_EQ(*read, c.request) << c.payload;
  }
}

// A JSON array of `n` different strings: many(3) is ["d0","d1","d2"] and many(0) is []. As no two
// are equal, the count stays `n` even for a reader that would merge repeats.
std::string many(std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += (i != 0 ? ",\"d" : "\"d") + std::to_string(i) + "\"";
  return out + "]";
}

// A refusal that concerns one member names it; InvalidJson and NotObject concern the text as a
// whole and carry an empty name.
TEST(SubscriptionRequest, RefusesWithTheReasonAndMember) {
  struct Case {
    std::string payload;
    Reason reason;
    std::string member;
    std::string message;
  };
  // Syntax is judged before meaning: {"x":1,"x":} is InvalidJson although `x` is neither known nor
  // single. In 01 the number ends after the 0, so the complaint is about the 1 where a comma or
  // brace must follow. 65 brackets are one level more than the 64 allowed. For `since`, the way a
  // number is written decides the type, so 1e3 is no integer, while 9223372036854775808, one above
  // INT64_MAX, is an integer with a wrong value.
  const std::vector<Case> cases = {
      {"", Reason::InvalidJson, "", "the request is empty"},
      {"{", Reason::InvalidJson, "", "expected a member name"},
      {"{} x", Reason::InvalidJson, "", "trailing characters after the JSON value"},
      {"\xff{}", Reason::InvalidJson, "", "the request is not UTF-8 text"},
      {R"({"dids":["\ud800"]})", Reason::InvalidJson, "", "lone surrogate in a string"},
      {R"({"dids":["\x"]})", Reason::InvalidJson, "", "invalid escape in a string"},
      {R"({"dids":["\u12x4"]})", Reason::InvalidJson, "", "invalid \\u escape"},
      {R"({"dids":["\ud800\u12"]})", Reason::InvalidJson, "", "invalid \\u escape"},
      {"{\"dids\":[\"a\nb\"]}", Reason::InvalidJson, "", "control character in a string"},
      {R"({"x":01})", Reason::InvalidJson, "", "expected ',' or '}' in an object"},
      {R"({"x":[1,]})", Reason::InvalidJson, "", "invalid value"},
      {R"({"x":tru})", Reason::InvalidJson, "", "invalid literal"},
      {R"({"x":1,"x":})", Reason::InvalidJson, "", "invalid value"},
      // Not JSON anywhere wins over what an earlier member says.
      {R"({"nope":1,"dids":[)", Reason::InvalidJson, "", "unexpected end of the request"},
      {std::string(65, '[') + std::string(65, ']'), Reason::InvalidJson, "",
       "arrays and objects nest deeper than 64"},
      {"[]", Reason::NotObject, "", "the request must be a JSON object"},
      {"\"dids\"", Reason::NotObject, "", "the request must be a JSON object"},
      {"null", Reason::NotObject, "", "the request must be a JSON object"},
      {R"({"cursor":12})", Reason::UnknownMember, "cursor", "unknown member `cursor`"},
      {R"({"since":"12"})", Reason::InvalidType, "since", "`since` must be an integer (a time_us)"},
      {R"({"since":1.5})", Reason::InvalidType, "since", "`since` must be an integer (a time_us)"},
      {R"({"since":1e3})", Reason::InvalidType, "since", "`since` must be an integer (a time_us)"},
      {R"({"since":-1})", Reason::InvalidValue, "since",
       "`since` must be a time_us from 0 to 9223372036854775807"},
      {R"({"since":9223372036854775808})", Reason::InvalidValue, "since",
       "`since` must be a time_us from 0 to 9223372036854775807"},
      {R"({"resume":12})", Reason::InvalidType, "resume", "`resume` must be a string"},
      {R"({"resume":"12"})", Reason::InvalidValue, "resume",
       "`resume` must be a token TIME_US:COUNT"},
      {R"({"resume":"12:-1"})", Reason::InvalidValue, "resume",
       "`resume` must be a token TIME_US:COUNT"},
      {R"({"resume":"012:1"})", Reason::InvalidValue, "resume",
       "`resume` must be a token TIME_US:COUNT"},
      {R"({"resume":"1:2:3"})", Reason::InvalidValue, "resume",
       "`resume` must be a token TIME_US:COUNT"},
      {R"({"since":1,"resume":"1:2"})", Reason::InvalidValue, "resume",
       "`since` and `resume` cannot both be given"},
      {R"({"dids":[],"Dids":[]})", Reason::UnknownMember, "Dids", "unknown member `Dids`"},
      {R"({"dids":[],"dids":[]})", Reason::DuplicateMember, "dids", "`dids` is given twice"},
      {R"({"kinds":"commit"})", Reason::InvalidType, "kinds",
       "`kinds` must be an array of strings"},
      {R"({"dids":null})", Reason::InvalidType, "dids", "`dids` must be an array of strings"},
      {R"({"collections":["a",1]})", Reason::InvalidType, "collections",
       "`collections` must be an array of strings"},
      {R"({"kinds":["commit","follow"]})", Reason::InvalidValue, "kinds",
       "unknown kind `follow`: expected commit, identity or account"},
      {R"({"kinds":["Commit"]})", Reason::InvalidValue, "kinds",
       "unknown kind `Commit`: expected commit, identity or account"},
      // The first fault in text order decides.
      {R"({"kinds":1,"other":2})", Reason::InvalidType, "kinds",
       "`kinds` must be an array of strings"},
      {"{\"collections\":" + many(kMaxCollections + 1) + "}", Reason::TooManyEntries, "collections",
       "`collections` has more than 10000 entries"},
      {"{\"dids\":" + many(kMaxDids + 1) + "}", Reason::TooManyEntries, "dids",
       "`dids` has more than 100000 entries"},
  };
  for (const Case& c : cases) {
    const Result<Request, Refusal> read = parse_request(c.payload);
    // Only the first 80 bytes are shown, as the payloads that exceed the entry limits run to many
    // thousands of strings.
    ASSERT_FALSE(read) << c.payload.substr(0, 80);
    EXPECT_EQ(read.error(), (Refusal{c.reason, c.member, c.message})) << c.payload.substr(0, 80);
  }
}

// A list of 10000 DIDs of ordinary length has to stay far below the byte limit, and lists exactly
// at both entry limits have to pass. The refusal table tries one entry more, so together they fix
// the limits as inclusive.
TEST(SubscriptionRequest, TenThousandDidsFitWithRoom) {
  std::string payload = "{\"dids\":[";
  for (int i = 0; i < 10000; ++i) {
    // The padding gives each DID 36 characters whatever its number: 7 gets 23 letters before it,
    // 9999 gets 20. With its quotes and comma an entry takes 39 bytes.
    payload += (i != 0 ? ",\"did:example:" : "\"did:example:") +
               std::string(24 - std::to_string(i).size(), 'a') + std::to_string(i) + "\"";
  }
  payload += "]}";
  // The payload is 390010 bytes long, so this asks for a limit above 1560040.
  ASSERT_LT(payload.size() * 4, kMaxRequestBytes);
  const Result<Request, Refusal> read = parse_request(payload);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->dids->size(), 10000u);
  // At the limits, still accepted.
  EXPECT_TRUE(parse_request("{\"collections\":" + many(kMaxCollections) +
                            ",\"dids\":" + many(kMaxDids) + "}"));
}

}  // namespace
}  // namespace kestrelix::subscribe
