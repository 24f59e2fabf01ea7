/*
 * Reads a message's header and body into CBOR trees, then checks their fields in a fixed order, so
 * that the first fault met decides the error. The header's `t` picks the body decoder; a commit's
 * archive is read whole before its operations, each of which looks up its block by CID and turns
 * the record into JSON text. The resulting frame or error can then be compared with another
 * decoder's by same_result, and where they differ describe_difference lists the fields through a
 * Differences object. No state outlives a call.
 */
#include "kestrelix/testing/frame_oracle.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory_resource>
#include <optional>
#include <string>
#include <utility>

#include "kestrelix/decode/cbor.h"
#include "kestrelix/decode/cid.h"
#include "kestrelix/decode/json.h"
#include "kestrelix/testing/car_tree.h"
#include "kestrelix/testing/record_value.h"
#include "kestrelix/testing/rfc3339_time.h"

namespace kestrelix::test {

using namespace kestrelix::decode;

namespace {

DecodeError not_a_map(std::string_view what) {
  return DecodeError::bad_frame(std::string(what) + " not a CBOR map");
}

// The `seq` of a body: an integer within the signed 64-bit range.
std::optional<std::int64_t> seq_of(const CborValue& body) {
  // A missing `seq` and one that as_i64 cannot give look the same here. The frame keeps it absent,
  // while account and identity events store 0 instead.
  const CborValue* seq = body.find("seq");
  return seq != nullptr ? seq->as_i64() : std::nullopt;
}

// The text is passed on as it was sent, without being parsed as a time; an empty string stands for
// a missing one.
std::string time_of(const CborValue& body) {
  return std::string(body.find_text("time").value_or(std::string_view()));
}

// The CID of an operation: a tag-42 link to a byte string that holds a
// binary CID, perhaps after a 0x00 prefix; bytes after the CID are ignored.
std::optional<Cid> link_cid(const CborValue* link) {
  // The order matters: the pointer is null when the operation has no `cid`, and the tag number is
  // asked for only once the value is known to be a tag.
  if (link == nullptr || link->type() != CborValue::Type::Tag || link->tag_number() != 42) {
    return std::nullopt;
  }
  const CborValue& content = link->tag_content();
  if (content.type() != CborValue::Type::Bytes) return std::nullopt;
  Bytes binary = content.as_bytes();
  // At most one zero byte is dropped, so 00 01 71 ... is read as 01 71 .... This cannot spoil an
  // unprefixed CID, because read_cid_parts refuses one that starts with 0.
  if (!binary.empty() && binary[0] == 0x00) binary = binary.subspan(1);
  return read_cid_parts(binary);
}

// The match is exact, "#" and case included. Other text, the empty text of a missing `t` among it,
// gives Unknown, which is a kind of frame and not an error.
FrameKind kind_of(std::string_view t) {
  if (t == "#commit") return FrameKind::Commit;
  if (t == "#identity") return FrameKind::Identity;
  if (t == "#account") return FrameKind::Account;
  if (t == "#sync") return FrameKind::Sync;
  if (t == "#info") return FrameKind::Info;
  return FrameKind::Unknown;
}

// One operation of a commit as an event, or why it cannot be one.
Result<Event, DecodeError> decode_op(const CborValue& op, const CarTree& blocks,
                                     std::string_view repo, std::string_view rev,
                                     std::int64_t receive_time_us) {
  // The path is checked before the action and the CID, so an operation with several faults is
  // reported by its path.
  if (op.type() != CborValue::Type::Map) return not_a_map("commit.ops[]");
  const std::string_view action = op.find_text("action").value_or(std::string_view());
  const std::optional<std::string_view> path = op.find_text("path");
  if (!path) return DecodeError::bad_frame("op.path missing");
  const std::size_t slash = path->find('/');
  if (slash == std::string_view::npos) {
    return DecodeError::bad_frame("op.path '" + std::string(*path) + "' missing '/'");
  }
  // Refuses "/key" and "name/", so that both parts cut from the path below have at least one byte.
  if (slash == 0 || slash + 1 == path->size()) {
    return DecodeError::bad_frame("op.path '" + std::string(*path) + "' malformed");
  }
  // Read for each action but not yet judged: a delete passes with a missing or malformed link,
  // while create and update need a readable one.
  const std::optional<Cid> cid = link_cid(op.find("cid"));

  CommitEvent commit;
  if (action == "create" || action == "update") {
    if (!cid) return DecodeError::bad_frame("op.cid missing for action=" + std::string(action));
    const Bytes* block = blocks.find(*cid);
    // The CID was readable but no section of the archive carries it, which is a different error
    // from a missing `cid`.
    if (block == nullptr) return DecodeError::missing_record(cid_to_text(*cid));
    Result<RecordValue, RecordError> record = read_record_value(*block);
    // The CID goes into the error along with the reader's failure, so the result tells which
    // record of the commit was bad.
    if (!record) return DecodeError::record_cbor(cid_to_text(*cid), std::move(record).error());
    commit.operation = action == "create" ? Operation::Create : Operation::Update;
    commit.record = JsonText{record_json(*record)};
    commit.cid = cid_to_text(*cid);
  } else if (action == "delete") {
    // The record and the CID stay unset, even when the operation carried a link.
    commit.operation = Operation::Delete;
  } else {
    // A missing action ends up here too, as the empty text: "unknown op action ''".
    return DecodeError::bad_frame("unknown op action '" + std::string(action) + "'");
  }
  commit.rev = rev;
  // The split is at the first slash, so "a/b/c" gives the collection "a" and the key "b/c".
  commit.collection = path->substr(0, slash);
  commit.rkey = path->substr(slash + 1);

  Event event;
  event.did = repo;
  // Events carry the time of receipt given by the caller; the body's own `time` goes into
  // frame_time_us.
  event.time_us = receive_time_us;
  event.body = std::move(commit);
  return event;
}

// The body decoders that decode_frame picks by the header's `t`.
Result<std::vector<Event>, DecodeError> decode_commit(const CborValue& body,
                                                      std::int64_t receive_time_us) {
  if (body.type() != CborValue::Type::Map) return not_a_map("commit body");
  // Tested before the required fields: a commit marked too big gives no events and no error, even
  // without `repo` or `blocks`. Only a boolean true counts; a value of another type is ignored.
  const CborValue* too_big = body.find("tooBig");
  if (too_big != nullptr && too_big->type() == CborValue::Type::Bool && too_big->as_bool()) {
    return std::vector<Event>();
  }
  const std::optional<std::string_view> repo = body.find_text("repo");
  if (!repo) return DecodeError::bad_frame("commit.repo missing");
  const std::optional<std::string_view> rev = body.find_text("rev");
  if (!rev) return DecodeError::bad_frame("commit.rev missing");
  const CborValue* car = body.find("blocks");
  if (car == nullptr || car->type() != CborValue::Type::Bytes) {
    return DecodeError::bad_frame("commit.blocks missing");
  }
  const CborValue* ops = body.find("ops");
  if (ops == nullptr || ops->type() != CborValue::Type::Array) {
    return DecodeError::bad_frame("commit.ops missing or not array");
  }
  // The archive's blocks are views into the message.
  Result<CarTree, std::string> blocks = read_car_tree(car->as_bytes());
  // A damaged archive fails the commit even when `ops` is empty or holds only deletes, which need
  // no block.
  if (!blocks) return DecodeError::car_block(std::move(blocks).error());

  std::vector<Event> events;
  events.reserve(ops->items().size());
  for (const CborValue& op : ops->items()) {
    Result<Event, DecodeError> event = decode_op(op, *blocks, *repo, *rev, receive_time_us);
    // One bad operation fails the whole commit: if the second of three is bad, the event already
    // made from the first is dropped with the vector.
    if (!event) return std::move(event).error();
    events.push_back(std::move(*event));
  }
  return events;
}

Result<Event, DecodeError> decode_account(const CborValue& body, std::int64_t receive_time_us) {
  if (body.type() != CborValue::Type::Map) return not_a_map("account body");
  const std::optional<std::string_view> did = body.find_text("did");
  if (!did) return DecodeError::bad_frame("account.did missing");
  AccountEvent account;
  // An account counts as active only on a boolean true; a missing `active` or one of another type
  // means inactive.
  const CborValue* active = body.find("active");
  account.active =
      active != nullptr && active->type() == CborValue::Type::Bool && active->as_bool();
  account.did = *did;
  account.seq = seq_of(body).value_or(0);
  account.time = time_of(body);
  // Left unset when absent, so a missing status stays distinct from an empty one.
  if (std::optional<std::string_view> status = body.find_text("status")) {
    account.status = std::string(*status);
  }
  Event event;
  event.did = *did;
  event.time_us = receive_time_us;
  event.body = std::move(account);
  return event;
}

Result<Event, DecodeError> decode_identity(const CborValue& body, std::int64_t receive_time_us) {
  if (body.type() != CborValue::Type::Map) return not_a_map("identity body");
  const std::optional<std::string_view> did = body.find_text("did");
  if (!did) return DecodeError::bad_frame("identity.did missing");
  IdentityEvent identity;
  identity.did = *did;
  // The handle is optional, unlike `did`: without it the event is still made, with the handle
  // unset.
  if (std::optional<std::string_view> handle = body.find_text("handle")) {
    identity.handle = std::string(*handle);
  }
  identity.seq = seq_of(body).value_or(0);
  identity.time = time_of(body);
  Event event;
  event.did = *did;
  event.time_us = receive_time_us;
  event.body = std::move(identity);
  return event;
}

}  // namespace

Result<DecodedFrame, DecodeError> decode_frame_with_tree(Bytes message,
                                                         std::int64_t receive_time_us) {
  // The header's and body's arrays and maps live only as long as this call:
  // an arena, on the stack while they fit, spares an allocation for each.
  std::array<std::byte, 4096> first_block;
  // Declared before the two trees so that it is destroyed after them, as their nodes live in its
  // memory. Once the 4096 bytes are used up it takes further blocks from the default memory
  // resource.
  std::pmr::monotonic_buffer_resource arena(first_block.data(), first_block.size());
  ByteReader in(message);
  Result<CborValue, CborError> header = read_cbor(in, &arena);
  if (!header) return DecodeError::header_cbor(describe(header.error()));
  // Bytes after the body are ignored.
  Result<CborValue, CborError> body = read_cbor(in, &arena);
  // Both items are read before either is judged, so an unreadable body is reported even when the
  // header is not a map or has a wrong `op`.
  if (!body) return DecodeError::body_cbor(describe(body.error()));

  if (header->type() != CborValue::Type::Map) return not_a_map("header");
  const CborValue* op_value = header->find("op");
  // A missing or unsuitable `op` becomes 0, which is neither of the accepted values and is
  // reported as "unexpected op 0".
  const std::int64_t op = op_value != nullptr ? op_value->as_i64().value_or(0) : 0;
  const std::string_view t = header->find_text("t").value_or(std::string_view());

  // An error message from upstream is itself returned as an error, whatever its `t` says. Missing
  // `error` or `message` texts become empty.
  if (op == -1) {
    if (body->type() != CborValue::Type::Map) return not_a_map("error body");
    return DecodeError::upstream_error(
        std::string(body->find_text("error").value_or(std::string_view())),
        std::string(body->find_text("message").value_or(std::string_view())));
  }
  if (op != 1) return DecodeError::bad_frame("unexpected op " + std::to_string(op));

  DecodedFrame frame;
  frame.kind = kind_of(t);
  // A body that is not a map is no fault yet: it only leaves `seq` and the time absent. The
  // commit, account and identity decoders refuse it themselves, and the other kinds accept it.
  if (body->type() == CborValue::Type::Map) {
    frame.seq = seq_of(*body);
    if (std::optional<std::string_view> time = body->find_text("time")) {
      // A time that cannot be parsed leaves the field absent and does not fail the frame.
      frame.frame_time_us = rfc3339_time_us(*time);
    }
  }
  switch (frame.kind) {
    case FrameKind::Commit: {
      Result<std::vector<Event>, DecodeError> events = decode_commit(*body, receive_time_us);
      if (!events) return std::move(events).error();
      frame.events = std::move(*events);
      break;
    }
    case FrameKind::Account:
    case FrameKind::Identity: {
      Result<Event, DecodeError> event = frame.kind == FrameKind::Account
                                             ? decode_account(*body, receive_time_us)
                                             : decode_identity(*body, receive_time_us);
      if (!event) return std::move(event).error();
      frame.events.push_back(std::move(*event));
      break;
    }
    // These give a frame without events, but with the `seq` and time read above.
    case FrameKind::Sync:
    case FrameKind::Info:
    case FrameKind::Unknown:
      break;
  }
  return frame;
}

bool same_result(const Result<DecodedFrame, DecodeError>& a,
                 const Result<DecodedFrame, DecodeError>& b) {
  // Must come first: below, a value or an error is read from both results, which is valid only
  // when both hold the same one.
  if (a.has_value() != b.has_value()) return false;
  if (!a.has_value()) return a.error() == b.error();
  return a->seq == b->seq && a->frame_time_us == b->frame_time_us && a->kind == b->kind &&
         a->events == b->events;
}

namespace {

// Writing the text as a JSON string escapes control characters, so a line break in a value cannot
// split a report line. The quotes also tell the text "absent" from a missing value.
std::string quoted(std::string_view text) {
  std::string out;
  write_json_string(out, text);
  return out;
}

template <class T>
std::string shown(const std::optional<T>& value) {
  return value ? std::to_string(*value) : "absent";
}

std::string shown(const RecordError& e) {
  // Lists each part beside the description, so two errors whose descriptions read alike still show
  // where they differ.
  return describe(e) + " (kind " + std::to_string(static_cast<int>(e.kind)) + ", byte " +
         std::to_string(e.byte) + ", expected " + quoted(e.expected) + ", message " +
         quoted(e.message) + ")";
}

// A summary for when one side is a frame and the other an error, and there are no matching fields
// to compare.
std::string shown(const Result<DecodedFrame, DecodeError>& r) {
  if (!r) return describe(r.error());
  return "a frame of kind " + std::string(label(r->kind)) + " with " +
         std::to_string(r->events.size()) + " events";
}

// The fields in which a result of decode_frame and the oracle's differ, one
// line each.
class Differences {
 public:
  // Two short renderings.
  void value(const std::string& field, const std::string& got, const std::string& oracle) {
    // Compares the renderings, not the values behind them, so a difference that the rendering
    // hides adds no line.
    if (got != oracle) add(field + ": decode_frame " + got + ", oracle " + oracle);
  }

  // Two texts: long ones are shown around their first differing byte.
  void text(const std::string& field, std::string_view got, std::string_view oracle) {
    if (got == oracle) return;
    constexpr std::size_t kWhole = 64, kBefore = 32, kAfter = 32;
    // Both must be short: a 10-byte text against a 65-byte one is shown as excerpts.
    if (got.size() <= kWhole && oracle.size() <= kWhole) {
      value(field, quoted(got), quoted(oracle));
      return;
    }
    // When one text is a prefix of the other, mismatch stops at the end of the shorter, so this is
    // the shorter one's length.
    const std::size_t at =
        static_cast<std::size_t>(std::ranges::mismatch(got, oracle).in1 - got.begin());
    // For a difference at byte 100 the excerpt runs from byte 68 up to byte 132 or the text's end;
    // at byte 10 it starts at 0 and has no leading dots.
    const std::size_t from = at > kBefore ? at - kBefore : 0;
    auto around = [&](std::string_view s) {
      // Neither text is shorter than `at`, and `from` is at most `at`, so the range is valid for
      // both. A text that ends at `at` shows just the shared bytes before it.
      const std::size_t to = std::min(s.size(), at + kAfter);
      return (from > 0 ? "..." : "") + quoted(s.substr(from, to - from)) +
             (to < s.size() ? "..." : "");
    };
    add(field + ": first difference at byte " + std::to_string(at) + " (of " +
        std::to_string(got.size()) + " and " + std::to_string(oracle.size()) + "): decode_frame " +
        around(got) + ", oracle " + around(oracle));
  }

  template <class T>
  void text(const std::string& field, const std::optional<T>& got, const std::optional<T>& oracle) {
    // With both present the excerpts of the other overload apply; with one missing, the other is
    // shown whole, whatever its length. Two missing values are equal and add nothing.
    if (got && oracle) {
      text(field, std::string_view(*got), std::string_view(*oracle));
    } else {
      value(field, got ? quoted(*got) : "absent", oracle ? quoted(*oracle) : "absent");
    }
  }

  void event(const std::string& at, const Event& got, const Event& oracle) {
    text(at + ".did", got.did, oracle.did);
    value(at + ".time_us", std::to_string(got.time_us), std::to_string(oracle.time_us));
    // Bodies of different kinds share no fields, so only the kinds are reported. Past this test
    // the oracle's event has the same kind, which is what lets the branches below dereference its
    // pointer unchecked.
    if (got.kind() != oracle.kind()) {
      value(at + ".kind", std::string(label(got.kind())), std::string(label(oracle.kind())));
    } else if (const CommitEvent* gc = got.commit()) {
      const CommitEvent& oc = *oracle.commit();
      text(at + ".commit.rev", gc->rev, oc.rev);
      value(at + ".commit.operation", std::string(label(gc->operation)),
            std::string(label(oc.operation)));
      text(at + ".commit.collection", gc->collection, oc.collection);
      text(at + ".commit.rkey", gc->rkey, oc.rkey);
      text(at + ".commit.cid", gc->cid, oc.cid);
      text(at + ".commit.record", json_of(gc->record), json_of(oc.record));
    } else if (const AccountEvent* ga = got.account()) {
      const AccountEvent& oa = *oracle.account();
      value(at + ".account.active", ga->active ? "true" : "false", oa.active ? "true" : "false");
      text(at + ".account.did", ga->did, oa.did);
      value(at + ".account.seq", std::to_string(ga->seq), std::to_string(oa.seq));
      text(at + ".account.time", ga->time, oa.time);
      text(at + ".account.status", ga->status, oa.status);
    } else {
      // Neither a commit nor an account, so both events are identities.
      const IdentityEvent& gi = *got.identity();
      const IdentityEvent& oi = *oracle.identity();
      text(at + ".identity.did", gi.did, oi.did);
      text(at + ".identity.handle", gi.handle, oi.handle);
      value(at + ".identity.seq", std::to_string(gi.seq), std::to_string(oi.seq));
      text(at + ".identity.time", gi.time, oi.time);
    }
  }

  const std::string& lines() const { return lines_; }

 private:
  // The line break goes before each line but the first, so the report has no trailing one and
  // stays empty when nothing differed.
  void add(const std::string& line) { lines_ += (lines_.empty() ? "" : "\n") + line; }

  // Unwraps the JSON text so that the optional overload of `text` can compare it; a delete's
  // missing record stays missing.
  static std::optional<std::string> json_of(const std::optional<JsonText>& value) {
    if (!value) return std::nullopt;
    return value->text;
  }

  std::string lines_;
};

}  // namespace

std::string describe_difference(const Result<DecodedFrame, DecodeError>& got,
                                const Result<DecodedFrame, DecodeError>& oracle) {
  if (got.has_value() != oracle.has_value()) {
    return "decode_frame gives " + shown(got) + ", oracle " + shown(oracle);
  }
  Differences d;
  if (!got) {
    const DecodeError& g = got.error();
    const DecodeError& o = oracle.error();
    d.value("error", std::string(label(g)), std::string(label(o)));
    d.text("error.text", g.text, o.text);
    d.text("error.cid", g.cid, o.cid);
    // Rendered in full by the RecordError overload, or as "absent" for errors that have no source,
    // if that is what the member holds.
    d.value("error.source", shown(g.source), shown(o.source));
    d.text("error.error", g.error, o.error);
    d.text("error.message", g.message, o.message);
    return d.lines();
  }
  d.value("seq", shown(got->seq), shown(oracle->seq));
  d.value("frame_time_us", shown(got->frame_time_us), shown(oracle->frame_time_us));
  d.value("kind", std::string(label(got->kind)), std::string(label(oracle->kind)));
  // The first event that differs, and how many there are.
  const std::size_t both = std::min(got->events.size(), oracle->events.size());
  // Only positions that both lists have are compared. With 2 events against 3 and the first two
  // equal, no event is shown and the count below is the sole line about events.
  for (std::size_t i = 0; i < both; ++i) {
    if (got->events[i] == oracle->events[i]) continue;
    d.event("events[" + std::to_string(i) + "]", got->events[i], oracle->events[i]);
    break;
  }
  d.value("events", std::to_string(got->events.size()) + " events",
          std::to_string(oracle->events.size()) + " events");
  return d.lines();
}

}  // namespace kestrelix::test
