#include "kestrelix/decode/frame.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "decode/rfc3339.h"
#include "kestrelix/decode/car.h"
#include "kestrelix/decode/cbor.h"
#include "kestrelix/decode/cid.h"
#include "kestrelix/decode/dag_cbor.h"
#include "kestrelix/decode/json.h"

namespace kestrelix::decode {

std::string_view label(FrameKind kind) {
  switch (kind) {
    case FrameKind::Commit:
      return "commit";
    case FrameKind::Identity:
      return "identity";
    case FrameKind::Account:
      return "account";
    case FrameKind::Sync:
      return "sync";
    case FrameKind::Info:
      return "info";
    case FrameKind::Unknown:
      return "unknown";
  }
  return "unknown";
}

namespace {

DecodeError not_a_map(std::string_view what) {
  return DecodeError::bad_frame(std::string(what) + " not a CBOR map");
}

FrameKind kind_of(std::string_view t) {
  if (t == "#commit") return FrameKind::Commit;
  if (t == "#identity") return FrameKind::Identity;
  if (t == "#account") return FrameKind::Account;
  if (t == "#sync") return FrameKind::Sync;
  if (t == "#info") return FrameKind::Info;
  return FrameKind::Unknown;
}

constexpr std::uint64_t kCidTag = 42;

// The value of a map key that decoding looks at, read in place: the first
// one when the key occurs more than once.
struct Field {
  // The item is made only when the field is present: a message's fields are
  // made for every message, most of them to stay absent.
  Field() {}
  // Makes the item of a field that is present; returns it.
  CborItem& make_present() {
    present = true;
    return *std::construct_at(&item);
  }

  bool present = false;
  // A tag whose content is a byte string, which item.content then holds.
  bool tag_of_bytes = false;
  union {
    CborItem item;  // when present
  };

  bool is(CborValue::Type type) const { return present && item.type == type; }
  std::optional<std::string_view> text() const {
    if (!is(CborValue::Type::Text)) return std::nullopt;
    return as_text(item.content);
  }
  // An integer within the signed 64-bit range.
  std::optional<std::int64_t> i64() const {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!is(CborValue::Type::Integer) || item.argument > kMax) return std::nullopt;
    const auto v = static_cast<std::int64_t>(item.argument);
    return item.negative ? -1 - v : v;
  }
  bool is_true() const { return is(CborValue::Type::Bool) && item.argument != 0; }
  // The binary CID of a tag-42 link to a byte string: an optional 0x00
  // prefix is skipped, trailing bytes are ignored.
  std::optional<Bytes> link() const {
    if (!is(CborValue::Type::Tag) || item.argument != kCidTag || !tag_of_bytes) {
      return std::nullopt;
    }
    Bytes bytes = item.content;
    if (!bytes.empty() && bytes[0] == 0x00) bytes = bytes.subspan(1);
    ByteReader in(bytes);
    Result<Bytes, CidError> cid = read_cid_bytes(in);
    if (!cid) return std::nullopt;
    return *cid;
  }
};

// The keys decoding looks at, in the order of the fields that receive them.
enum HeaderKey { kOp, kT, kHeaderKeys };
constexpr std::array<std::string_view, kHeaderKeys> kHeaderNames = {"op", "t"};
enum BodyKey {
  kSeq,
  kTime,
  kTooBig,
  kRepo,
  kRev,
  kBlocks,
  kOps,
  kDid,
  kActive,
  kStatus,
  kHandle,
  kError,
  kMessage,
  kBodyKeys
};
constexpr std::array<std::string_view, kBodyKeys> kBodyNames = {
    "seq", "time",   "tooBig", "repo",   "rev",   "blocks", "ops",
    "did", "active", "status", "handle", "error", "message"};
enum OpKey { kAction, kPath, kCid, kOpKeys };
constexpr std::array<std::string_view, kOpKeys> kOpNames = {"action", "path", "cid"};

// One item of a commit's `ops`: a map's fields, or not a map.
struct OpFields {
  bool is_map = false;
  std::array<Field, kOpKeys> fields;
};

// A commit's operations. Nearly every commit has only a few: up to kInline
// are held in the list itself, made only when added; more move to the heap.
class OpList {
 public:
  static constexpr std::size_t kInline = 16;

  OpList() {}
  OpList(const OpList&) = delete;
  OpList& operator=(const OpList&) = delete;

  OpFields& emplace_back() {
    if (size_ < kInline) return *std::construct_at(&inline_.at[size_++]);
    if (size_ == kInline) spilled_.assign(inline_.at, inline_.at + kInline);
    ++size_;
    return spilled_.emplace_back();
  }
  std::size_t size() const { return size_; }
  const OpFields* begin() const { return size_ <= kInline ? inline_.at : spilled_.data(); }
  const OpFields* end() const { return begin() + size_; }

 private:
  union InlineOps {
    InlineOps() {}
    OpFields at[kInline];
  };
  static_assert(std::is_trivially_destructible_v<OpFields>);

  std::size_t size_ = 0;
  InlineOps inline_;
  std::vector<OpFields> spilled_;
};

// The masks that keep the low 0 to 8 bytes of a word.
constexpr std::array<std::uint64_t, 9> kLowBytes = {0,
                                                    0xff,
                                                    0xffff,
                                                    0xffffff,
                                                    0xffffffff,
                                                    0xffffffffff,
                                                    0xffffffffffff,
                                                    0xffffffffffffff,
                                                    ~std::uint64_t{0}};

// A key of at most eight bytes packed into a word, little end first and
// padded with zeros, for comparison with the names wanted; longer keys are
// never wanted.
struct PackedKey {
  std::size_t size = 0;
  std::uint64_t bytes = 0;
};

constexpr PackedKey pack(std::string_view key) {
  PackedKey packed{key.size(), 0};
  for (std::size_t i = 0; i < key.size() && i < 8; ++i) {
    packed.bytes |= std::uint64_t{static_cast<std::uint8_t>(key[i])} << (8 * i);
  }
  return packed;
}

// The names a decoder looks for, each found with one multiplication: the
// table searches, when it is built at compile time, for a multiplier under
// which every name has a slot of its own among 32.
template <std::size_t N>
class KeyTable {
 public:
  static constexpr std::size_t kNone = N;

  constexpr explicit KeyTable(const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; i < N; ++i) keys_[i] = pack(names[i]);
    std::uint64_t candidate = 0x9e3779b97f4a7c15ull;
    while (!try_multiplier(candidate | 1)) {
      candidate = candidate * 6364136223846793005ull + 1442695040888963407ull;
    }
  }

  // The position of the name that `key` is, or kNone.
  constexpr std::size_t find(PackedKey key) const {
    const std::uint8_t entry = slots_[slot(key.bytes)];
    if (entry == 0) return kNone;
    const PackedKey& name = keys_[entry - 1];
    return name.bytes == key.bytes && name.size == key.size ? entry - 1 : kNone;
  }

 private:
  constexpr std::size_t slot(std::uint64_t bytes) const {
    return static_cast<std::size_t>((bytes * multiplier_) >> 59);
  }

  constexpr bool try_multiplier(std::uint64_t multiplier) {
    multiplier_ = multiplier;
    slots_ = {};
    for (std::size_t i = 0; i < N; ++i) {
      std::uint8_t& entry = slots_[slot(keys_[i].bytes)];
      if (entry != 0) return false;
      entry = static_cast<std::uint8_t>(i + 1);
    }
    return true;
  }

  std::array<PackedKey, N> keys_{};
  std::uint64_t multiplier_ = 0;
  std::array<std::uint8_t, 32> slots_{};
};

constexpr KeyTable kHeaderKeysPacked(kHeaderNames);
constexpr KeyTable kBodyKeysPacked(kBodyNames);
constexpr KeyTable kOpKeysPacked(kOpNames);

// Reads a message's header and body in one pass, by the generic CBOR
// reader's rules and with its failures, keeping only the fields decoding
// looks at; everything else is checked and skipped. A commit's operations are
// read as they come.
class MessageReader {
 public:
  // Reads from `start` on in `message`.
  MessageReader(Bytes message, std::size_t start)
      : scan_(message, start), end_(message.data() + message.size()) {}

  // Reads one item; when it is a map, the fields named in `names` go to the
  // same positions of `fields`. `ops`, when given, receives the items of the
  // array at kOps (the body's `ops`).
  template <std::size_t N>
  bool read(const KeyTable<N>& names, std::array<Field, N>& fields, bool& is_map,
            OpList* ops = nullptr) {
    CborItem item;
    if (!scan_.head(item, kMaxCborNesting)) return false;
    is_map = item.type == CborValue::Type::Map;
    if (!is_map) return scan_.skip_content(item, kMaxCborNesting);
    return map_fields(item, kMaxCborNesting, names, fields, ops);
  }

  const CborError& error() const { return scan_.error(); }

 private:
  // A key of at most eight bytes, packed. When eight bytes of the message
  // follow its start they are loaded at once and the key's own kept.
  PackedKey packed(const CborItem& key) const {
    static_assert(std::endian::native == std::endian::little,
                  "a loaded word is packed little end first");
    const std::size_t size = key.content.size();
    if (key.joined || end_ - key.content.data() < 8) return pack(as_text(key.content));
    std::uint64_t bytes;
    std::memcpy(&bytes, key.content.data(), 8);
    bytes &= kLowBytes[size];
    return {size, bytes};
  }

  // The entries of `map`, whose head was read with `depth_left`.
  template <std::size_t N>
  bool map_fields(const CborItem& map, std::size_t depth_left, const KeyTable<N>& names,
                  std::array<Field, N>& fields, OpList* ops) {
    const std::size_t inner = depth_left - 1;
    for (std::uint64_t i = 0;; ++i) {
      bool more = false;
      if (!scan_.next(map, i, more)) return false;
      if (!more) return true;
      CborItem key;
      if (!scan_.head(key, inner)) return false;
      std::size_t at = N;
      if (key.type == CborValue::Type::Text) {
        if (key.content.size() <= 8) at = names.find(packed(key));
      } else if (!scan_.skip_content(key, inner)) {
        return false;
      }
      if (at == N || fields[at].present) {
        if (!scan_.skip(inner)) return false;
        continue;
      }
      Field& field = fields[at];
      if (!scan_.head(field.make_present(), inner)) return false;
      if (ops != nullptr && at == kOps && field.item.type == CborValue::Type::Array) {
        if (!read_ops(field.item, inner, *ops)) return false;
      } else if (!rest_of(field, inner)) {
        return false;
      }
    }
  }

  // What follows a field's head: a tag's byte string is kept, the rest skipped.
  bool rest_of(Field& field, std::size_t depth_left) {
    if (field.item.type != CborValue::Type::Tag) {
      return scan_.skip_content(field.item, depth_left);
    }
    CborItem content;
    if (!scan_.head(content, depth_left - 1)) return false;
    if (content.type == CborValue::Type::Bytes) {
      field.tag_of_bytes = true;
      field.item.content = content.content;
      return true;
    }
    return scan_.skip_content(content, depth_left - 1);
  }

  bool read_ops(const CborItem& array, std::size_t depth_left, OpList& ops) {
    const std::size_t inner = depth_left - 1;
    for (std::uint64_t i = 0;; ++i) {
      bool more = false;
      if (!scan_.next(array, i, more)) return false;
      if (!more) return true;
      CborItem item;
      if (!scan_.head(item, inner)) return false;
      OpFields& op = ops.emplace_back();
      op.is_map = item.type == CborValue::Type::Map;
      const bool read = op.is_map ? map_fields(item, inner, kOpKeysPacked, op.fields, nullptr)
                                  : scan_.skip_content(item, inner);
      if (!read) return false;
    }
  }

  CborScanner scan_;
  const std::uint8_t* end_;
};

// Appends the event of one operation of a commit to `events`, or says why it
// cannot be one. The event is built in place, its strings made at their size.
Result<void, DecodeError> add_op_event(const OpFields& op, const BlockMap& blocks,
                                       std::string_view repo, std::string_view rev,
                                       std::int64_t receive_time_us, std::vector<Event>& events) {
  if (!op.is_map) return not_a_map("commit.ops[]");
  const std::string_view action = op.fields[kAction].text().value_or(std::string_view());
  const std::optional<std::string_view> path = op.fields[kPath].text();
  if (!path) return DecodeError::bad_frame("op.path missing");
  const std::size_t slash = path->find('/');
  if (slash == std::string_view::npos) {
    return DecodeError::bad_frame("op.path '" + std::string(*path) + "' missing '/'");
  }
  if (slash == 0 || slash + 1 == path->size()) {
    return DecodeError::bad_frame("op.path '" + std::string(*path) + "' malformed");
  }
  const std::optional<Bytes> cid = op.fields[kCid].link();

  Operation operation = Operation::Delete;
  std::optional<JsonText> record;
  if (action == "create" || action == "update") {
    if (!cid) return DecodeError::bad_frame("op.cid missing for action=" + std::string(action));
    const Bytes* block = blocks.find(*cid);
    if (block == nullptr) return DecodeError::missing_record(cid_to_text(*cid));
    Result<JsonText, DecodeError> decoded = decode_record(*block, *cid);
    if (!decoded) return std::move(decoded).error();
    operation = action == "create" ? Operation::Create : Operation::Update;
    record.emplace(std::move(*decoded));
  } else if (action != "delete") {
    return DecodeError::bad_frame("unknown op action '" + std::string(action) + "'");
  }
  // Built in place: the event is not moved once made.
  Event& event = events.emplace_back();
  event.did = repo;
  event.time_us = receive_time_us;
  // A new event holds a commit already: the body's first alternative.
  CommitEvent& commit = *event.commit();
  commit.rev = std::string(rev);
  commit.operation = operation;
  commit.collection = path->substr(0, slash);
  commit.rkey = std::string(path->substr(slash + 1));
  if (record) commit.cid.emplace(cid_event_text(*cid));
  commit.record = std::move(record);
  return {};
}

using BodyFields = std::array<Field, kBodyKeys>;

// The body decoders that decode_frame picks by the header's `t`.
Result<std::vector<Event>, DecodeError> decode_commit(const BodyFields& body, const OpList& ops,
                                                      std::int64_t receive_time_us) {
  if (body[kTooBig].is_true()) return std::vector<Event>();
  const std::optional<std::string_view> repo = body[kRepo].text();
  if (!repo) return DecodeError::bad_frame("commit.repo missing");
  const std::optional<std::string_view> rev = body[kRev].text();
  if (!rev) return DecodeError::bad_frame("commit.rev missing");
  if (!body[kBlocks].is(CborValue::Type::Bytes)) {
    return DecodeError::bad_frame("commit.blocks missing");
  }
  if (!body[kOps].is(CborValue::Type::Array)) {
    return DecodeError::bad_frame("commit.ops missing or not array");
  }
  // One block map per commit, shared by all its operations; its blocks are
  // views into the message.
  Result<BlockMap, CarError> blocks = read_car_blocks(body[kBlocks].item.content);
  if (!blocks) return DecodeError::car_block(describe(blocks.error()));

  std::vector<Event> events;
  events.reserve(ops.size());
  for (const OpFields& op : ops) {
    Result<void, DecodeError> added =
        add_op_event(op, *blocks, *repo, *rev, receive_time_us, events);
    if (!added) return std::move(added).error();
  }
  return events;
}

Result<Event, DecodeError> decode_account(const BodyFields& body, std::int64_t receive_time_us) {
  const std::optional<std::string_view> did = body[kDid].text();
  if (!did) return DecodeError::bad_frame("account.did missing");
  AccountEvent account;
  account.active = body[kActive].is_true();
  account.did = *did;
  account.seq = body[kSeq].i64().value_or(0);
  account.time = body[kTime].text().value_or(std::string_view());
  if (std::optional<std::string_view> status = body[kStatus].text()) {
    account.status = std::string(*status);
  }
  Event event;
  event.did = *did;
  event.time_us = receive_time_us;
  event.body = std::move(account);
  return event;
}

Result<Event, DecodeError> decode_identity(const BodyFields& body, std::int64_t receive_time_us) {
  const std::optional<std::string_view> did = body[kDid].text();
  if (!did) return DecodeError::bad_frame("identity.did missing");
  IdentityEvent identity;
  identity.did = *did;
  if (std::optional<std::string_view> handle = body[kHandle].text()) {
    identity.handle = std::string(*handle);
  }
  identity.seq = body[kSeq].i64().value_or(0);
  identity.time = body[kTime].text().value_or(std::string_view());
  Event event;
  event.did = *did;
  event.time_us = receive_time_us;
  event.body = std::move(identity);
  return event;
}

using HeaderFields = std::array<Field, kHeaderKeys>;

// Nearly every message is a commit whose header is exactly {"t": "#commit",
// "op": 1}, keys in DAG-CBOR's order: matched whole, it is known without
// reading it. When `message` starts with it, fills in its fields and returns
// where the body starts; otherwise returns 0.
std::size_t known_commit_header(Bytes message, HeaderFields& header, bool& is_map) {
  constexpr std::string_view kCommitHeader = "\xa2\x61t\x67#commit\x62op\x01";
  if (!as_text(message).starts_with(kCommitHeader)) return 0;
  is_map = true;
  CborItem& op = header[kOp].make_present();
  op.type = CborValue::Type::Integer;
  op.argument = 1;
  CborItem& t = header[kT].make_present();
  t.type = CborValue::Type::Text;
  t.content = message.subspan(4, 7);
  return kCommitHeader.size();
}

// The failure that a message of op -1 carries.
DecodeError upstream_failure(const BodyFields& body, bool body_is_map) {
  if (!body_is_map) return not_a_map("error body");
  return DecodeError::upstream_error(std::string(body[kError].text().value_or("")),
                                     std::string(body[kMessage].text().value_or("")));
}

// The frame of a message of op 1 whose header's `t` is of kind `kind`, with
// the events of its body.
Result<DecodedFrame, DecodeError> frame_of_body(FrameKind kind, const BodyFields& body,
                                                bool body_is_map, const OpList& ops,
                                                std::int64_t receive_time_us) {
  DecodedFrame frame;
  frame.kind = kind;
  frame.seq = body[kSeq].i64();
  if (std::optional<std::string_view> time = body[kTime].text()) {
    frame.frame_time_us = parse_rfc3339_us(*time);
  }
  switch (frame.kind) {
    case FrameKind::Commit: {
      if (!body_is_map) return not_a_map("commit body");
      Result<std::vector<Event>, DecodeError> events = decode_commit(body, ops, receive_time_us);
      if (!events) return std::move(events).error();
      frame.events = std::move(*events);
      break;
    }
    case FrameKind::Account:
    case FrameKind::Identity: {
      if (!body_is_map) {
        return not_a_map(frame.kind == FrameKind::Account ? "account body" : "identity body");
      }
      Result<Event, DecodeError> event = frame.kind == FrameKind::Account
                                             ? decode_account(body, receive_time_us)
                                             : decode_identity(body, receive_time_us);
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

}  // namespace

Result<DecodedFrame, DecodeError> decode_frame(Bytes message, std::int64_t receive_time_us) {
  HeaderFields header;
  bool header_is_map = false;
  const std::size_t body_start = known_commit_header(message, header, header_is_map);
  MessageReader reader(message, body_start);
  if (body_start == 0 && !reader.read(kHeaderKeysPacked, header, header_is_map)) {
    return DecodeError::header_cbor(describe(reader.error()));
  }
  // Bytes after the body are ignored.
  BodyFields body;
  OpList ops;
  bool body_is_map = false;
  if (!reader.read(kBodyKeysPacked, body, body_is_map, &ops)) {
    return DecodeError::body_cbor(describe(reader.error()));
  }

  if (!header_is_map) return not_a_map("header");
  const std::int64_t op = header[kOp].i64().value_or(0);
  const std::string_view t = header[kT].text().value_or(std::string_view());
  if (op == -1) return upstream_failure(body, body_is_map);
  if (op != 1) return DecodeError::bad_frame("unexpected op " + std::to_string(op));
  return frame_of_body(kind_of(t), body, body_is_map, ops, receive_time_us);
}

}  // namespace kestrelix::decode
