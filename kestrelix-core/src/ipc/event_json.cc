#include "kestrelix/ipc/event_json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kestrelix/decode/json.h"

namespace kestrelix::ipc {

namespace {

using decode::write_json_int;
using decode::write_json_string;

// Each body as the event's kind and the member named after it. Keys,
// punctuation and labels are appended as literal pieces, as few as the layout
// allows; values go through the JSON writer.

// The text from the rev's value to the collection's, for each operation.
std::string_view after_rev(decode::Operation op) {
  switch (op) {
    case decode::Operation::Create:
      return R"(,"operation":"create","collection":)";
    case decode::Operation::Update:
      return R"(,"operation":"update","collection":)";
    case decode::Operation::Delete:
      return R"(,"operation":"delete","collection":)";
  }
  return R"(,"operation":"create","collection":)";
}

void append_body(std::string& out, const decode::CommitEvent& c) {
  out += R"(,"kind":"commit","commit":{"rev":)";
  write_json_string(out, c.rev);
  out += after_rev(c.operation);
  write_json_string(out, c.collection);
  out += R"(,"rkey":)";
  write_json_string(out, c.rkey);
  if (c.cid) {
    // A CID's text is base32 or base58 letters and digits: nothing to escape.
    out += R"(,"cid":")";
    out += *c.cid;
    out.push_back('"');
  }
  if (c.record) {
    out += R"(,"record":)";
    out += c.record->text;
  }
  out += "}}";
}

// The members an account and an identity body open with, after `opening`
// (its kind and the body's key): the sequence number, the did and the time.
void append_seq_did_time(std::string& out, std::string_view opening, std::int64_t seq,
                         std::string_view did, std::string_view time) {
  out += opening;
  write_json_int(out, seq);
  out += R"(,"did":)";
  write_json_string(out, did);
  out += R"(,"time":)";
  write_json_string(out, time);
}

// `key` and the string, when there is one.
void append_optional_string(std::string& out, std::string_view key,
                            const std::optional<std::string>& value) {
  if (value) {
    out += key;
    write_json_string(out, *value);
  }
}

void append_body(std::string& out, const decode::AccountEvent& a) {
  append_seq_did_time(out, R"(,"kind":"account","account":{"seq":)", a.seq, a.did, a.time);
  out += a.active ? R"(,"active":true)" : R"(,"active":false)";
  append_optional_string(out, R"(,"status":)", a.status);
  out += "}}";
}

void append_body(std::string& out, const decode::IdentityEvent& i) {
  append_seq_did_time(out, R"(,"kind":"identity","identity":{"seq":)", i.seq, i.did, i.time);
  append_optional_string(out, R"(,"handle":)", i.handle);
  out += "}}";
}

void append_event_json(std::string& out, const decode::Event& event) {
  out += R"({"did":)";
  write_json_string(out, event.did);
  out += R"(,"time_us":)";
  write_json_int(out, event.time_us);
  std::visit([&out](const auto& body) { append_body(out, body); }, event.body);
}

}  // namespace

std::string encode_event(const decode::Event& event) {
  // Room for the whole event at once: the keys and punctuation take under
  // 160 bytes, the strings their length unless they need escapes, and a
  // record held as text its length. Other events come to under 256 bytes.
  std::size_t room = 256;
  if (const decode::CommitEvent* commit = event.commit()) {
    room = 160 + event.did.size() + commit->rev.size() + commit->collection.size() +
           commit->rkey.size() + (commit->cid ? commit->cid->size() : 0);
    if (commit->record) room += commit->record->text.size();
  }
  std::string out;
  out.reserve(room);
  append_event_json(out, event);
  return out;
}

}  // namespace kestrelix::ipc
