/*
 * Builds events by hand, encodes them and compares the result with exact JSON text. Because whole
 * strings are compared, key order, spacing and number form are all fixed by these cases. Most
 * events are made by copying a base event and changing a few fields, so each case differs from its
 * base in just what it is meant to show.
 */
#include "kestrelix/ipc/event_json.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kestrelix::ipc {
namespace {

using decode::AccountEvent;
using decode::CommitEvent;
using decode::Event;
using decode::IdentityEvent;
using decode::JsonText;
using decode::Operation;

// Gives a commit with neither CID nor record, which is the full form of a delete; the other cases
// fill these in through commit(). The event's did and time are fixed, so they appear unchanged in
// each expected commit text.
Event commit_event(Operation op) {
  Event e;
  e.did = "did:example:alice";
  e.time_us = 1700000000000000;
  e.body = CommitEvent{.rev = "3kabc",
                       .operation = op,
                       .collection = "app.example.post",
                       .rkey = "3kxyz",
                       .cid = std::nullopt,
                       .record = std::nullopt};
  return e;
}

std::string encoded(const Event& e) { return encode_event(e); }

TEST(EncodeEvent, DeleteCommitIsTheReferencePayload) {
  const std::string json = encoded(commit_event(Operation::Delete));
  // No "cid" or "record" key appears: an empty optional is left out, not written as null.
  EXPECT_EQ(json, R"({"did":"did:example:alice","time_us":1700000000000000,"kind":"commit",)"
                  R"("commit":{"rev":"3kabc","operation":"delete","collection":"app.example.post",)"
                  R"("rkey":"3kxyz"}})");
  // 163 is also the length that the frame writer's test expects in its prefix, 0xa3, for this same
  // payload.
  EXPECT_EQ(json.size(), 163u);
}

TEST(EncodeEvent, Shapes) {
  struct Case {
    std::string_view name;
    Event event;
    std::string_view want;
  };
  Event create = commit_event(Operation::Create);
  // commit() reaches the body inside the event, so the assignment changes what will be encoded.
  create.commit()->cid = "bafyx";
  // A record is written as the record reader left its text.
  create.commit()->record =
      JsonText{R"({"B":-9223372036854775808,"a":18446744073709551615,"b":[0.1,100.0,1e+16,-0.0]})"};
  // The smallest record, "{}", must still be written: what counts is that the optional is set, not
  // what the record holds.
  Event update = commit_event(Operation::Update);
  update.commit()->cid = "bafyy";
  update.commit()->record = JsonText{"{}"};
  // Decoding gives a CID and a record together; each is still written alone.
  Event cid_only = commit_event(Operation::Update);
  cid_only.commit()->cid = "bafyz";
  Event record_only = commit_event(Operation::Update);
  record_only.commit()->record = JsonText{"[]"};

  Event account;
  account.did = "did:a";
  account.time_us = -5;
  // Negative seq and time_us must keep their sign. The empty time is a plain string and is still
  // written as "time":"", while the unset status drops its key.
  account.body =
      AccountEvent{.active = false, .did = "did:a", .seq = -1, .time = "", .status = std::nullopt};
  // A copy, so the changes below leave the case without a status as it was.
  Event suspended = account;
  suspended.account()->active = true;
  suspended.account()->status = "suspended";
  suspended.account()->time = "2025-03-01T12:00:00.000Z";

  Event identity;
  identity.did = "did:i";
  identity.time_us = 1;
  identity.body = IdentityEvent{.did = "did:i", .handle = std::nullopt, .seq = 7, .time = "t"};
  Event handled = identity;
  handled.identity()->handle = "alice.example";

  Event escaped = identity;
  escaped.did = std::string("\x01\x1f\"\\/\xc3\xa9");

  // The key order is the encoder's own, not that of the structs: an account is built with active
  // first, yet its JSON begins with seq and did, and active comes after time. Optional keys come
  // last in each body.
  const Case kCases[] = {
      {"create carries cid before record", create,
       R"({"did":"did:example:alice","time_us":1700000000000000,"kind":"commit","commit":)"
       R"({"rev":"3kabc","operation":"create","collection":"app.example.post","rkey":"3kxyz",)"
       R"("cid":"bafyx","record":{"B":-9223372036854775808,"a":18446744073709551615,)"
       R"("b":[0.1,100.0,1e+16,-0.0]}}})"},
      {"update", update,
       R"({"did":"did:example:alice","time_us":1700000000000000,"kind":"commit","commit":)"
       R"({"rev":"3kabc","operation":"update","collection":"app.example.post","rkey":"3kxyz",)"
       R"("cid":"bafyy","record":{}}})"},
      {"cid without record", cid_only,
       R"({"did":"did:example:alice","time_us":1700000000000000,"kind":"commit","commit":)"
       R"({"rev":"3kabc","operation":"update","collection":"app.example.post","rkey":"3kxyz",)"
       R"("cid":"bafyz"}})"},
      {"record without cid", record_only,
       R"({"did":"did:example:alice","time_us":1700000000000000,"kind":"commit","commit":)"
       R"({"rev":"3kabc","operation":"update","collection":"app.example.post","rkey":"3kxyz",)"
       R"("record":[]}})"},
      {"account without status", account,
       R"({"did":"did:a","time_us":-5,"kind":"account","account":)"
       R"({"seq":-1,"did":"did:a","time":"","active":false}})"},
      {"account with status", suspended,
       R"({"did":"did:a","time_us":-5,"kind":"account","account":{"seq":-1,"did":"did:a",)"
       R"("time":"2025-03-01T12:00:00.000Z","active":true,"status":"suspended"}})"},
      {"identity without handle", identity,
       R"({"did":"did:i","time_us":1,"kind":"identity","identity":{"seq":7,"did":"did:i","time":"t"}})"},
      {"identity with handle", handled,
       R"({"did":"did:i","time_us":1,"kind":"identity","identity":{"seq":7,"did":"did:i","time":"t",)"
       R"("handle":"alice.example"}})"},
      {"escaped text", escaped,
       "{\"did\":\"\\u0001\\u001f\\\"\\\\/\xc3\xa9\",\"time_us\":1,\"kind\":\"identity\","
       "\"identity\":{\"seq\":7,\"did\":\"did:i\",\"time\":\"t\"}}"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encoded(c.event), c.want);
  }
}

}  // namespace
}  // namespace kestrelix::ipc
