#include "kestrelix/testing/frame_oracle.h"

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
  const CborValue* seq = body.find("seq");
  return seq != nullptr ? seq->as_i64() : std::nullopt;
}

std::string time_of(const CborValue& body) {
  return std::string(body.find_text("time").value_or(std::string_view()));
}

// The CID of an operation: a tag-42 link to a byte string that holds a
// binary CID, perhaps after a 0x00 prefix; bytes after the CID are ignored.
std::optional<Cid> link_cid(const CborValue* link) {
  if (link == nullptr || link->type() != CborValue::Type::Tag || link->tag_number() != 42) {
    return std::nullopt;
  }
  const CborValue& content = link->tag_content();
  if (content.type() != CborValue::Type::Bytes) return std::nullopt;
  Bytes binary = content.as_bytes();
  if (!binary.empty() && binary[0] == 0x00) binary = binary.subspan(1);
  return read_cid_parts(binary);
}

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
  if (op.type() != CborValue::Type::Map) return not_a_map("commit.ops[]");
  const std::string_view action = op.find_text("action").value_or(std::string_view());
  const std::optional<std::string_view> path = op.find_text("path");
  if (!path) return DecodeError::bad_frame("op.path missing");
  const std::size_t slash = path->find('/');
  if (slash == std::string_view::npos) {
    return DecodeError::bad_frame("op.path '" + std::string(*path) + "' missing '/'");
  }
  if (slash == 0 || slash + 1 == path->size()) {
    return DecodeError::bad_frame("op.path '" + std::string(*path) + "' malformed");
  }
  const std::optional<Cid> cid = link_cid(op.find("cid"));

  CommitEvent commit;
  if (action == "create" || action == "update") {
    if (!cid) return DecodeError::bad_frame("op.cid missing for action=" + std::string(action));
    const Bytes* block = blocks.find(*cid);
    if (block == nullptr) return DecodeError::missing_record(cid_to_text(*cid));
    Result<RecordValue, RecordError> record = read_record_value(*block);
    if (!record) return DecodeError::record_cbor(cid_to_text(*cid), std::move(record).error());
    commit.operation = action == "create" ? Operation::Create : Operation::Update;
    commit.record = JsonValue(JsonText{record_json(*record)});
    commit.cid = cid_to_text(*cid);
  } else if (action == "delete") {
    commit.operation = Operation::Delete;
  } else {
    return DecodeError::bad_frame("unknown op action '" + std::string(action) + "'");
  }
  commit.rev = rev;
  commit.collection = path->substr(0, slash);
  commit.rkey = path->substr(slash + 1);

  Event event;
  event.did = repo;
  event.time_us = receive_time_us;
  event.body = std::move(commit);
  return event;
}

// The body decoders that decode_frame picks by the header's `t`.
Result<std::vector<Event>, DecodeError> decode_commit(const CborValue& body,
                                                      std::int64_t receive_time_us) {
  if (body.type() != CborValue::Type::Map) return not_a_map("commit body");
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
  if (!blocks) return DecodeError::car_block(std::move(blocks).error());

  std::vector<Event> events;
  events.reserve(ops->items().size());
  for (const CborValue& op : ops->items()) {
    Result<Event, DecodeError> event = decode_op(op, *blocks, *repo, *rev, receive_time_us);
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
  const CborValue* active = body.find("active");
  account.active =
      active != nullptr && active->type() == CborValue::Type::Bool && active->as_bool();
  account.did = *did;
  account.seq = seq_of(body).value_or(0);
  account.time = time_of(body);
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
  std::pmr::monotonic_buffer_resource arena(first_block.data(), first_block.size());
  ByteReader in(message);
  Result<CborValue, CborError> header = read_cbor(in, &arena);
  if (!header) return DecodeError::header_cbor(describe(header.error()));
  // Bytes after the body are ignored.
  Result<CborValue, CborError> body = read_cbor(in, &arena);
  if (!body) return DecodeError::body_cbor(describe(body.error()));

  if (header->type() != CborValue::Type::Map) return not_a_map("header");
  const CborValue* op_value = header->find("op");
  const std::int64_t op = op_value != nullptr ? op_value->as_i64().value_or(0) : 0;
  const std::string_view t = header->find_text("t").value_or(std::string_view());

  if (op == -1) {
    if (body->type() != CborValue::Type::Map) return not_a_map("error body");
    return DecodeError::upstream_error(
        std::string(body->find_text("error").value_or(std::string_view())),
        std::string(body->find_text("message").value_or(std::string_view())));
  }
  if (op != 1) return DecodeError::bad_frame("unexpected op " + std::to_string(op));

  DecodedFrame frame;
  frame.kind = kind_of(t);
  if (body->type() == CborValue::Type::Map) {
    frame.seq = seq_of(*body);
    if (std::optional<std::string_view> time = body->find_text("time")) {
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
    case FrameKind::Sync:
    case FrameKind::Info:
    case FrameKind::Unknown:
      break;
  }
  return frame;
}

bool same_result(const Result<DecodedFrame, DecodeError>& a,
                 const Result<DecodedFrame, DecodeError>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a.has_value()) return a.error() == b.error();
  return a->seq == b->seq && a->frame_time_us == b->frame_time_us && a->kind == b->kind &&
         a->events == b->events;
}

}  // namespace kestrelix::test
