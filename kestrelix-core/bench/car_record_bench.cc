// Throughput of the CAR reader and the record converter on the commits of the
// captured firehose sample, and of BlockMap lookups by map size.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrelix/capture.h"
#include "kestrelix/decode/car.h"
#include "kestrelix/decode/cbor.h"
#include "kestrelix/decode/cid.h"
#include "kestrelix/decode/dag_cbor.h"

namespace kestrelix::decode {
namespace {

// Times three pieces of the decoding path with data prepared ahead of the timed loops. The capture
// is read once, and from each commit message that can be used the loader keeps the CAR bytes, the
// CIDs its operations link to, and a copy of each block those CIDs find. The first benchmark
// parses the CARs and looks the CIDs up, and the second converts the copied blocks, both drawing
// on that one shared sample. The third needs no capture: it generates its own CIDs and varies the
// number of blocks.
struct Commit {
  std::vector<std::uint8_t> car;
  std::vector<Cid> records;  // the CIDs of its create and update operations
};

struct Sample {
  std::vector<Commit> commits;
  std::size_t car_bytes = 0;
  std::vector<std::vector<std::uint8_t>> records;
  std::size_t record_bytes = 0;
};

// The commits of the capture.
Sample load_sample() {
  std::ifstream f(std::string(KESTRELIX_TESTDATA_DIR) + "/firehose-small.frames", std::ios::binary);
  const std::vector<std::uint8_t> file{std::istreambuf_iterator<char>(f),
                                       std::istreambuf_iterator<char>()};
  if (file.empty()) throw std::runtime_error("missing firehose-small.frames");
  // The messages are views into `file`, which therefore has to live until the loop below is done.
  Result<std::vector<Bytes>> messages = split_capture(file);
  if (!messages) throw std::runtime_error(messages.error().message());
  Sample sample;
  for (const Bytes message : *messages) {
    ByteReader in(message);
    Result<CborValue, CborError> header = read_cbor(in);
    Result<CborValue, CborError> body = read_cbor(in);
    // The results are tested before `header` is dereferenced. A header that is not a map, or has
    // no text under "t", gives nullopt and is skipped like any other message type.
    if (!header || !body || header->find_text("t") != "#commit") continue;
    const CborValue* blocks = body->find("blocks");
    const CborValue* ops = body->find("ops");
    if (blocks == nullptr || ops == nullptr) continue;
    Commit commit;
    commit.car.assign(blocks->as_bytes().begin(), blocks->as_bytes().end());
    for (const CborValue& op : ops->items()) {
      const CborValue* link = op.find("cid");
      if (link == nullptr) continue;
      if (std::optional<Cid> cid = cid_from_link(*link)) commit.records.push_back(*cid);
    }
    Result<BlockMap, CarError> map = read_car_blocks(commit.car);
    if (!map) throw std::runtime_error(describe(map.error()));
    for (const Cid& cid : commit.records) {
      const Bytes* data = map->find(cid);
      // A CID without a block in the CAR adds no record, but it stays in commit.records, so the
      // timed lookups include such misses.
      if (data == nullptr) continue;
      // The map only holds views into commit.car, so the block is copied into a buffer of its own.
      sample.records.emplace_back(data->begin(), data->end());
      sample.record_bytes += data->size();
    }
    sample.car_bytes += commit.car.size();
    sample.commits.push_back(std::move(commit));
  }
  return sample;
}

const Sample& sample() {
  // Loaded on the first call. Both users call this before their timing loop, so the loading is not
  // measured.
  static const Sample s = load_sample();
  return s;
}

void BM_ReadCarBlocksAndFind(benchmark::State& state) {
  const Sample& s = sample();
  for (auto _ : state) {
    for (const Commit& commit : s.commits) {
      Result<BlockMap, CarError> map = read_car_blocks(commit.car);
      // load_sample threw if any of these CARs failed to read, so `map` is dereferenced without a
      // check.
      for (const Cid& cid : commit.records) benchmark::DoNotOptimize(map->find(cid));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.car_bytes));
  state.counters["commits"] = static_cast<double>(s.commits.size());
}
BENCHMARK(BM_ReadCarBlocksAndFind);

void BM_DecodeRecord(benchmark::State& state) {
  const Sample& s = sample();
  // decode_record uses the CID only to label a failure, so a default one serves for every record.
  const Cid cid;
  for (auto _ : state) {
    for (const std::vector<std::uint8_t>& record : s.records) {
      benchmark::DoNotOptimize(decode_record(record, cid));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.record_bytes));
  state.counters["records"] = static_cast<double>(s.records.size());
}
BENCHMARK(BM_DecodeRecord);

// Builds a map of n blocks, then looks each one up by the CID's binary form.
void BM_BlockMapFind(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<std::vector<std::uint8_t>> cids(n);
  std::uint64_t seed = 0x9e3779b97f4a7c15ull;
  for (std::vector<std::uint8_t>& binary : cids) {
    Cid cid;
    cid.codec = 0x71;
    cid.hash_code = 0x12;
    cid.digest_size = 32;
    // Four steps of the generator fill the 32 bytes, at i = 0, 8, 16 and 24. The seed starts from
    // a constant and runs on from one CID to the next, so digests differ within a run and repeat
    // between runs.
    for (std::size_t i = 0; i < 32; i += 8) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      std::memcpy(cid.digest.data() + i, &seed, 8);
    }
    binary.resize(kMaxCidBytes);
    // The buffer first has the largest size, to give put_cid_binary room, and then shrinks to the
    // length it returns.
    binary.resize(put_cid_binary(binary.data(), cid));
  }
  // Every block views this one byte, which must outlive the maps built below.
  const std::uint8_t byte = 0;
  for (auto _ : state) {
    // The map is built inside the timed loop, so one item counted below is an insert plus a
    // lookup.
    BlockMap map;
    for (const auto& cid : cids) map.insert(cid, Bytes(&byte, 1));
    for (const auto& cid : cids) benchmark::DoNotOptimize(map.find(Bytes(cid)));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
// Sizes up to 32 stay within kLinearScanMax and are scanned; 64 and 300 go through the hash index.
BENCHMARK(BM_BlockMapFind)->Arg(4)->Arg(8)->Arg(16)->Arg(24)->Arg(32)->Arg(64)->Arg(300);

}  // namespace
}  // namespace kestrelix::decode
