/*
 * Generates frames from a seed and a sequence number and checks them by decoding them again. The
 * main test walks 2000 frames, taking each seq from next_seq, and descends from header and body
 * into a commit's archive and on to the record blocks its operations link to. checked_block
 * verifies a block's hash and encoding, and check_references walks a record's values and tests the
 * identifiers it meets. Counters filled on the way are judged after the loop, since the mix of
 * kinds is a property of the sample and not of one frame.
 */
#include "replay/generator.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "kestrelix/decode/car.h"
#include "kestrelix/decode/cbor.h"
#include "kestrelix/decode/cid.h"
#include "kestrelix/decode/dag_cbor.h"
#include "kestrelix/testing/record_value.h"
#include "replay/content.h"

namespace kestrelix::tools {
namespace {

using decode::CborError;
using decode::CborValue;

// Microseconds since the Unix epoch. It is fixed so that the time text expected in each body can
// be a constant; the last six digits, 123456, reappear there as the fraction of a second.
constexpr std::int64_t kNowUs = 1740830400123456;

// The block of `cid` after checking that its bytes hash to the CID's digest
// and read as strict DAG-CBOR.
const Bytes* checked_block(const decode::BlockMap& blocks, const decode::Cid& cid) {
  const Bytes* data = blocks.find(cid);
  // Only a missing block gives null. A wrong digest or an unreadable value is recorded as a test
  // failure and the block is still returned, so a caller that goes on to read the bytes has to
  // check for null alone.
  if (!data) {
    ADD_FAILURE() << "no block for " << decode::cid_to_text(cid);
    return nullptr;
  }
  std::array<std::uint8_t, 32> digest{};
  unsigned int size = 0;
  EVP_Digest(data->data(), data->size(), digest.data(), &size, EVP_sha256(), nullptr);
  // 0x12 is the multihash code of SHA-256, so the CID must name the same hash function that was
  // computed above.
  EXPECT_EQ(cid.hash_code, 0x12u);
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), cid.digest_bytes().begin(),
                         cid.digest_bytes().end()))
      << "digest of " << decode::cid_to_text(cid);
  Result<kestrelix::test::RecordValue, decode::RecordError> value =
      kestrelix::test::read_record_value(*data);
  EXPECT_TRUE(value) << decode::describe(value.error());
  return data;
}

// "did:example:" and 24 base32 characters, or a "did:web:" host.
bool is_generated_did(std::string_view did) {
  constexpr std::string_view kExample = "did:example:";
  // The prefix is eight characters long, so a size above 8 means that the host is not empty.
  if (did.starts_with("did:web:")) return did.size() > 8 && did.find('/') == std::string::npos;
  return did.starts_with(kExample) && did.size() == kExample.size() + 24 &&
         did.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567", kExample.size()) ==
             std::string::npos;
}

// "example://{did}/{collection}/{rkey}" with a 13-character record key.
bool is_record_uri(std::string_view uri) {
  constexpr std::string_view kScheme = "example://";
  if (!uri.starts_with(kScheme)) return false;
  uri.remove_prefix(kScheme.size());
  // Positions count from the end of the scheme. For "did:web:a.b/c.d/" and 13 more characters,
  // did_end is 11, collection_end is 15 and the size is 29, which leaves 29 - 15 - 1 = 13 for the
  // key. An empty collection would put the second slash at did_end + 1 and is refused.
  const std::size_t did_end = uri.find('/');
  if (did_end == std::string::npos || !is_generated_did(uri.substr(0, did_end))) return false;
  const std::size_t collection_end = uri.find('/', did_end + 1);
  return collection_end != std::string::npos && collection_end > did_end + 1 &&
         uri.size() - collection_end - 1 == 13;
}

// Checks every repository identifier and record reference in a record;
// returns the number of record references.
int check_references(const kestrelix::test::RecordValue& value) {
  int references = 0;
  if (const auto* text = std::get_if<std::string>(&value.v)) {
    if (text->starts_with("did:")) {
      EXPECT_TRUE(is_generated_did(*text)) << *text;
    }
  } else if (const auto* list = std::get_if<kestrelix::test::RecordValue::List>(&value.v)) {
    for (const kestrelix::test::RecordValue& item : *list) references += check_references(item);
  } else if (const auto* map = std::get_if<kestrelix::test::RecordValue::Map>(&value.v)) {
    for (const kestrelix::test::RecordMember& member : *map) {
      const auto* text = std::get_if<std::string>(&member.value.v);
      // An https value under these keys is an ordinary web link and does not count as a record
      // reference. The recursive call below visits the same member again, but text adds nothing to
      // the count there, so a reference is counted once.
      if ((member.key == "uri" || member.key == "list") && text && !text->starts_with("https://")) {
        EXPECT_TRUE(is_record_uri(*text)) << *text;
        ++references;
      }
      references += check_references(member.value);
    }
  }
  return references;
}

TEST(RepoDid, ExampleIdentifiersAndSomeWebOnes) {
  int web = 0;
  std::set<std::string> seen;
  constexpr std::uint64_t kCount = 5000;
  for (std::uint64_t i = 0; i < kCount; ++i) {
    const std::string did = repo_did(i);
    EXPECT_TRUE(is_generated_did(did)) << did;
    EXPECT_EQ(repo_did(i), did);
    if (did.starts_with("did:web:")) ++web;
    seen.insert(did);
  }
  // Of 5000 identifiers, between 1 and 499 must be web ones. More than 4500 must be distinct,
  // which leaves room for some repeats.
  EXPECT_GT(web, 0);
  EXPECT_LT(web, static_cast<int>(kCount / 10));
  EXPECT_GT(seen.size(), kCount * 9 / 10);
}

TEST(FrameGenerator, SameSeedAndSeqGiveTheSameFrame) {
  const FrameGenerator a(42);
  const FrameGenerator b(42);
  const FrameGenerator other(43);
  // The seq values jump because a frame is made from its arguments; a caller can ask for
  // 7845123000 without producing the ones before it.
  for (std::int64_t seq :
       {std::int64_t{1}, std::int64_t{2}, std::int64_t{1000}, std::int64_t{7845123000}}) {
    EXPECT_EQ(a.frame(seq, kNowUs), b.frame(seq, kNowUs));
    EXPECT_NE(a.frame(seq, kNowUs), other.frame(seq, kNowUs));
    EXPECT_EQ(a.next_seq(seq), b.next_seq(seq));
  }
}

// Generates a stream and checks every frame the way a consumer reads it:
// header and body, the commit's archive, every operation's record block, and
// content addressing; then that the mix looks like live traffic.
TEST(FrameGenerator, FramesAreWellFormedAndContentAddressed) {
  const FrameGenerator generator(7);
  std::map<std::string, int> kinds, actions, collections;
  std::size_t total_bytes = 0, largest = 0;
  int gaps = 0, multi_op_commits = 0, references = 0;
  std::int64_t seq = 1000;
  constexpr int kFrames = 2000;
  for (int i = 0; i < kFrames; ++i) {
    SCOPED_TRACE("seq " + std::to_string(seq));
    const std::vector<std::uint8_t> message = generator.frame(seq, kNowUs);
    total_bytes += message.size();
    largest = std::max(largest, message.size());
    ByteReader in(message);
    // Both reads use one reader, so the body starts where the header ended, and at_end() then
    // shows that nothing follows the body.
    Result<CborValue, CborError> header = decode::read_cbor(in);
    Result<CborValue, CborError> body = decode::read_cbor(in);
    ASSERT_TRUE(header && body);
    EXPECT_TRUE(in.at_end());
    ASSERT_TRUE(header->find("op") && header->find("op")->as_i64() == 1);
    // A missing "t" becomes empty text, which reaches the last branch below and fails its
    // comparison with "#sync".
    const std::string t(header->find_text("t").value_or(""));
    ++kinds[t];
    ASSERT_TRUE(body->find("seq"));
    EXPECT_EQ(body->find("seq")->as_i64(), seq);
    // The send time to the microsecond, which a subscriber measures its delay from.
    EXPECT_EQ(body->find_text("time"), "2025-03-01T12:00:00.123456Z");

    if (t == "#commit") {
      const CborValue* ops = body->find("ops");
      const CborValue* car = body->find("blocks");
      ASSERT_TRUE(ops && car && body->find_text("repo") && body->find_text("rev"));
      EXPECT_TRUE(is_generated_did(*body->find_text("repo"))) << *body->find_text("repo");
      Result<decode::BlockMap, decode::CarError> blocks = decode::read_car_blocks(car->as_bytes());
      ASSERT_TRUE(blocks) << decode::describe(blocks.error());
      std::optional<decode::Cid> commit = decode::cid_from_link(*body->find("commit"));
      ASSERT_TRUE(commit);
      checked_block(*blocks, *commit);
      if (ops->items().size() > 1) ++multi_op_commits;
      for (const CborValue& op : ops->items()) {
        const std::string action(op.find_text("action").value_or(""));
        const std::string path(op.find_text("path").value_or(""));
        ++actions[action];
        const std::size_t slash = path.find('/');
        ASSERT_NE(slash, std::string::npos);
        ASSERT_LT(slash + 1, path.size());
        ++collections[path.substr(0, slash)];
        // Read before the branch because a delete has the "cid" key too, only without a link in
        // it. It must therefore give nothing for a delete, which has no new block to check, and a
        // CID for the other actions.
        std::optional<decode::Cid> cid = decode::cid_from_link(*op.find("cid"));
        if (action == "delete") {
          EXPECT_FALSE(cid);
          EXPECT_TRUE(op.find("prev"));
          continue;
        }
        ASSERT_TRUE(cid) << path;
        const Bytes* block = checked_block(*blocks, *cid);
        ASSERT_TRUE(block);
        // The block has to pass the decoder with its CID first. It is then read again as a generic
        // value, because that is the form check_references can walk.
        EXPECT_TRUE(decode::decode_record(*block, *cid));
        Result<kestrelix::test::RecordValue, decode::RecordError> record =
            kestrelix::test::read_record_value(*block);
        ASSERT_TRUE(record);
        references += check_references(*record);
      }
    } else if (t == "#identity" || t == "#account") {
      ASSERT_TRUE(body->find_text("did"));
      EXPECT_TRUE(is_generated_did(*body->find_text("did"))) << *body->find_text("did");
    } else {
      EXPECT_EQ(t, "#sync");
      EXPECT_TRUE(is_generated_did(body->find_text("did").value_or("")));
      EXPECT_TRUE(decode::read_car_blocks(body->find("blocks")->as_bytes()));
    }
    const std::int64_t next = generator.next_seq(seq);
    // A step of 1 is no gap, and a step of 5 is the widest allowed. Going from 1000 to 1003 leaves
    // 1001 and 1002 unused and counts as one gap. A next seq that did not grow would break the
    // order subscribers resume by.
    ASSERT_GT(next, seq);
    ASSERT_LE(next, seq + 5);
    if (next > seq + 1) ++gaps;
    seq = next;
  }
  // The seed and the starting seq are fixed, so these bounds judge the same 2000 frames on each
  // run. More than 1800 of them must be commits, while the rarer kinds need only appear.
  EXPECT_GT(kinds["#commit"], kFrames * 9 / 10);
  EXPECT_GT(kinds["#identity"], 0);
  EXPECT_GT(kinds["#account"], 0);
  EXPECT_GT(kinds["#sync"], 0);
  EXPECT_GT(actions["create"], actions["delete"]);
  EXPECT_GT(actions["delete"], 0);
  EXPECT_GT(actions["update"], 0);
  // Looking up an absent key inserts it, so the size alone would not prove that the three actions
  // occurred; the comparisons above do that, and this line rules out a fourth name.
  EXPECT_EQ(actions.size(), 3u);
  EXPECT_EQ(collections.size(), 8u);
  EXPECT_GT(multi_op_commits, 0);
  EXPECT_GT(references, kFrames / 4);
  EXPECT_GT(gaps, 0);
  const std::size_t mean = total_bytes / kFrames;
  EXPECT_GT(mean, 1000u);
  EXPECT_LT(mean, 4000u);
  EXPECT_LT(largest, 64u * 1024);
}

}  // namespace
}  // namespace kestrelix::tools
