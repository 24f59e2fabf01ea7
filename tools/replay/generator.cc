/*
 * Produces the encoded frames of a synthetic event stream. FrameGenerator::frame seeds a fresh Rng
 * from the generator's seed and the sequence number, draws a kind and hands over to that kind's
 * builder, so no state passes from one frame to the next and frames can be made in any order.
 * Commits take the most work: operations come first, then tree nodes that point to their records,
 * then the commit block that points to the first node, and last the archive that holds them all.
 * next_seq separately decides which number follows.
 */
#include "replay/generator.h"

#include <array>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "common/car_writer.h"
#include "common/clock.h"
#include "common/dag_cbor_writer.h"
#include "replay/content.h"
#include "replay/rng.h"

namespace kestrelix::tools {

namespace {

using std::string_view_literals::operator""sv;

constexpr std::array kStatuses{"deactivated"sv, "takendown"sv, "suspended"sv, "deleted"sv};

// Frame kinds in proportions close to live traffic: commits dominate.
enum class Kind { Commit, Identity, Account, Sync };
// Indexed by Kind: the drawn position is cast straight to the enum, so both must keep the same
// order. The weights add up to 10,000, which makes commits 96.65 percent.
constexpr std::array<unsigned, 4> kKindWeights{9665, 190, 100, 45};

// An empty record marks a delete; commit_frame then writes a null cid and adds no record block.
struct Op {
  std::string action;
  std::string path;
  std::optional<Block> record;  // create and update
};

// A frame is two CBOR values back to back, header and body, with no length between them. A reader
// has to decode the header to find where the body starts.
std::vector<std::uint8_t> frame_bytes(std::string_view t, const Value& body) {
  std::vector<std::uint8_t> out = Value::map({{"t", t}, {"op", 1}}).encode();
  body.encode(out);
  return out;
}

// For links to blocks that the frame does not contain.
Cid random_cid(Rng& rng) { return make_cid(kCodecDagCbor, rng.bytes(40)); }

// The weights are copied in the order of the collections, so the drawn position is valid for both.
std::string collection_for(Rng& rng) {
  std::span<const CollectionWeight> collections = generated_collections();
  std::vector<unsigned> weights;
  for (const CollectionWeight& c : collections) weights.push_back(c.weight);
  return std::string(collections[rng.weighted(weights)].name);
}

Op make_op(Rng& rng, std::int64_t now_us) {
  const std::string collection = collection_for(rng);
  Op op;
  // A new record's key lies at most half a second in the past.
  std::string rkey =
      tid(now_us - rng.between(0, 500'000), static_cast<std::uint32_t>(rng.below(1024)));
  // The same roll is read against a different limit in each branch: profiles are updated 80
  // percent of the time, scores created 70 percent, and the rest created 92 percent and otherwise
  // deleted.
  const std::uint64_t roll = rng.below(100);
  if (collection == "app.example.actor.profile") {
    rkey = "self";
    op.action = roll < 80 ? "update" : "create";
  } else if (collection == "com.example.game.score") {
    op.action = roll < 70 ? "create" : "update";
  } else {
    op.action = roll < 92 ? "create" : "delete";
  }
  // An update or delete concerns a record that already exists, so its key is redrawn from one hour
  // to 30 days back. A profile keeps its fixed key "self".
  if (op.action != "create" && rkey != "self") {
    rkey = tid(now_us - rng.between(3'600'000'000LL, 30LL * 24 * 3'600'000'000LL),
               static_cast<std::uint32_t>(rng.below(1024)));
  }
  op.path = collection + "/" + rkey;
  if (op.action != "delete") op.record = make_block(make_record(collection, rng, now_us));
  return op;
}

// A tree node shaped like a repository's search-tree nodes: entries with key
// suffixes, prefix lengths, optional subtree links and value links.
Block tree_node(Rng& rng, const std::string& first_key, const Cid& first_value) {
  std::vector<Value> entries;
  const auto n = rng.between(1, 4);
  for (std::int64_t i = 0; i < n; ++i) {
    // Only the first entry uses the caller's key and value. Later ones claim 25 bytes shared with
    // the key before and add 10 of their own, 35 together, the length of app.example.feed.like, a
    // slash and a 13-character tid.
    const std::string key = i == 0 ? first_key : tid(rng.between(0, 1LL << 52), 0).substr(0, 10);
    const Cid value = i == 0 ? first_value : random_cid(rng);
    entries.push_back(Value::map({{"k", Value::bytes(as_bytes(key))},
                                  {"p", i == 0 ? 0 : 25},
                                  {"t", rng.chance(0.3) ? Value::link(random_cid(rng)) : Value()},
                                  {"v", Value::link(value)}}));
  }
  return make_block(Value::map({{"e", Value::array(std::move(entries))},
                                {"l", rng.chance(0.5) ? Value::link(random_cid(rng)) : Value()}}));
}

// The signature is random bytes, not computed from the other fields. Since rev and sig are part of
// the block, its CID differs from commit to commit even when data is the same.
Block commit_block(Rng& rng, const std::string& did, const std::string& rev, const Cid& data) {
  return make_block(Value::map({{"did", did},
                                {"rev", rev},
                                {"sig", Value::bytes(rng.bytes(64))},
                                {"data", Value::link(data)},
                                {"prev", nullptr},
                                {"version", 3}}));
}

std::vector<std::uint8_t> commit_frame(Rng& rng, std::int64_t seq, std::int64_t now_us) {
  const std::string did = repo_did(rng.below(20000));
  const std::string rev = tid(now_us, static_cast<std::uint32_t>(rng.below(1024)));
  const std::int64_t op_count = rng.chance(0.976) ? 1 : rng.between(2, 8);

  std::vector<Op> ops;
  for (std::int64_t i = 0; i < op_count; ++i) ops.push_back(make_op(rng, now_us));

  std::vector<Block> nodes;
  // One operation gives 3 to 5 nodes, eight give 10 to 12. There are always more nodes than
  // operations, so the modulo below reaches each operation at least once.
  const std::int64_t node_count = rng.between(3, 5) + op_count - 1;
  for (std::int64_t i = 0; i < node_count; ++i) {
    const Op& op = ops[static_cast<std::size_t>(i) % ops.size()];
    // A delete has no record to point to, so its node gets a random link.
    nodes.push_back(tree_node(rng, op.path, op.record ? op.record->cid : random_cid(rng)));
  }
  // Needs the finished nodes, because data is the first node's CID and the commit's own CID
  // depends on it.
  const Block commit = commit_block(rng, did, rev, nodes.front().cid);

  std::vector<Block> blocks{commit};
  blocks.insert(blocks.end(), nodes.begin(), nodes.end());
  std::vector<Value> op_values;
  for (const Op& op : ops) {
    std::vector<Value::Entry> fields{{"action", op.action},
                                     {"path", op.path},
                                     {"cid", op.record ? Value::link(op.record->cid) : Value()}};
    // Updates and deletes name the version they replace. That link is random, as the older record
    // was never generated.
    if (op.action != "create") fields.emplace_back("prev", Value::link(random_cid(rng)));
    op_values.push_back(Value::map(std::move(fields)));
    if (op.record) blocks.push_back(*op.record);
  }
  const std::array roots{commit.cid};
  const std::vector<std::uint8_t> car = write_car(roots, blocks);

  // Names a revision from one second to one day earlier, or is null in a tenth of the commits.
  const Value since =
      rng.chance(0.9) ? Value(tid(now_us - rng.between(1'000'000, 86'400'000'000LL), 0)) : Value();
  return frame_bytes("#commit", Value::map({{"seq", seq},
                                            {"repo", did},
                                            {"rev", rev},
                                            {"since", since},
                                            {"commit", Value::link(commit.cid)},
                                            {"blocks", Value::bytes(car)},
                                            {"ops", Value::array(std::move(op_values))},
                                            {"tooBig", false},
                                            {"time", rfc3339_us(now_us)},
                                            {"prevData", Value::link(random_cid(rng))},
                                            {"rebase", false},
                                            {"blobs", Value::array({})}}));
}

// The handle is drawn anew for each frame, so one account may show different handles over time; a
// tenth of the frames have none.
std::vector<std::uint8_t> identity_frame(Rng& rng, std::int64_t seq, std::int64_t now_us) {
  const std::string did = repo_did(rng.below(20000));
  std::vector<Value::Entry> fields{{"did", did}, {"seq", seq}, {"time", rfc3339_us(now_us)}};
  if (rng.chance(0.9)) {
    fields.emplace_back("handle", "user" + std::to_string(rng.below(100000)) + ".example.net");
  }
  return frame_bytes("#identity", Value::map(std::move(fields)));
}

std::vector<std::uint8_t> account_frame(Rng& rng, std::int64_t seq, std::int64_t now_us) {
  const bool active = rng.chance(0.6);
  std::vector<Value::Entry> fields{{"did", repo_did(rng.below(20000))},
                                   {"seq", seq},
                                   {"time", rfc3339_us(now_us)},
                                   {"active", active}};
  // Only an inactive account has a reason to state; an active one lacks the field altogether.
  if (!active) fields.emplace_back("status", rng.pick<std::string_view>(kStatuses));
  return frame_bytes("#account", Value::map(std::move(fields)));
}

// The archive holds the commit block alone, so the data link in it leads to no block of this
// frame.
std::vector<std::uint8_t> sync_frame(Rng& rng, std::int64_t seq, std::int64_t now_us) {
  const std::string did = repo_did(rng.below(20000));
  const std::string rev = tid(now_us, static_cast<std::uint32_t>(rng.below(1024)));
  const Block commit = commit_block(rng, did, rev, random_cid(rng));
  const std::array roots{commit.cid};
  const std::array blocks{commit};
  return frame_bytes("#sync", Value::map({{"did", did},
                                          {"rev", rev},
                                          {"seq", seq},
                                          {"time", rfc3339_us(now_us)},
                                          {"blocks", Value::bytes(write_car(roots, blocks))}}));
}

}  // namespace

std::vector<std::uint8_t> FrameGenerator::frame(std::int64_t seq, std::int64_t now_us) const {
  // The kind is drawn before now_us is used, so for a given seed and seq it does not depend on the
  // time.
  Rng rng(mix_seed(seed_, static_cast<std::uint64_t>(seq)));
  switch (static_cast<Kind>(rng.weighted(kKindWeights))) {
    case Kind::Identity:
      return identity_frame(rng, seq, now_us);
    case Kind::Account:
      return account_frame(rng, seq, now_us);
    case Kind::Sync:
      return sync_frame(rng, seq, now_us);
    // Leaves the switch for the return below, which also gives the function a result on every
    // path.
    case Kind::Commit:
      break;
  }
  return commit_frame(rng, seq, now_us);
}

std::int64_t FrameGenerator::next_seq(std::int64_t seq) const {
  // The inverted seed keeps these draws apart from those that frame makes for the same seq.
  Rng rng(mix_seed(~seed_, static_cast<std::uint64_t>(seq)));
  const std::int64_t step = rng.chance(0.01) ? rng.between(2, 5) : 1;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Comparing against kMax - step avoids the signed overflow that seq + step could cause. From
  // kMax - 1 a step of 1 still reaches kMax, and from there the number no longer changes.
  return seq > kMax - step ? kMax : seq + step;
}

}  // namespace kestrelix::tools
