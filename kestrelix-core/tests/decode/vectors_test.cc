// The public test vectors under tests/data/vectors: records, CIDs, base
// encodings and CAR files, each with the verdict and output this system must
// give.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "decode/multibase.h"
#include "kestrelix/decode/car.h"
#include "kestrelix/decode/cid.h"
#include "kestrelix/decode/dag_cbor.h"
#include "kestrelix/decode/json.h"
#include "kestrelix/testing/record_value.h"
#include "test_util.h"

namespace kestrelix::decode {
namespace {

using nlohmann::json;

// Every line of a JSON-lines file under the vectors directory.
std::vector<json> read_jsonl(const std::string& relative) {
  const std::string path = std::string(KESTRELIX_TESTDATA_DIR) + "/vectors/" + relative;
  std::ifstream f(path);
  // A missing file is recorded as a failure but does not stop here: the loop below reads nothing
  // and the caller gets no rows.
  EXPECT_TRUE(f) << "missing " << path;
  std::vector<json> rows;
  std::string line;
  while (std::getline(f, line)) {
    // An empty line is skipped because json::parse throws on empty input.
    if (!line.empty()) rows.push_back(json::parse(line));
  }
  return rows;
}

// Reads one binary CID that must take up all of the bytes; trailing bytes fail the test. On a read
// error the failure is recorded and a default Cid returned, so the caller goes on to its own
// comparisons.
Cid cid_of_hex(const std::string& hex) {
  const std::vector<std::uint8_t> bytes = test::from_hex(hex);
  ByteReader in(bytes);
  Result<Cid, CidError> cid = read_cid(in);
  EXPECT_TRUE(cid) << hex;
  EXPECT_TRUE(in.at_end()) << hex;
  return cid ? *cid : Cid{};
}

// The compact JSON of a record, or "error: " and the failure. Also checks
// that the reader agrees with the independent oracle.
std::string convert(const std::vector<std::uint8_t>& block) {
  // The block is read twice, by the oracle into a value tree and by the reader straight to text.
  // Both must agree on whether it is a record, and then on the text or the error.
  Result<test::RecordValue, RecordError> value = test::read_record_value(block);
  std::string text;
  Result<void, RecordError> read = append_record_json(text, block);
  EXPECT_EQ(value.has_value(), read.has_value());
  if (!value) {
    // The errors are compared only when both sides have one, as asking a result that holds a value
    // for its error stops the process.
    if (!read) {
      EXPECT_EQ(read.error(), value.error());
    }
    return "error: " + describe(value.error());
  }
  const std::string json = test::record_json(*value);
  EXPECT_EQ(text, json);
  return json;
}

// The expected outcome of a record vector in convert()'s terms.
std::string expected_outcome(const json& row) {
  if (row["expected_verdict"] == "accept") return row["expected_json"];
  std::string error = "error: " + row["expected_error"].get<std::string>();
  // The detail is optional and follows the error after a space, so the joined text has to match
  // what describe() gives for the whole error.
  if (row.contains("expected_error_detail"))
    error += " " + row["expected_error_detail"].get<std::string>();
  return error;
}

TEST(Vectors, DagCborRecords) {
  for (const char* file :
       {"ipld-codec-fixtures/dag-cbor-valid.jsonl",
        "ipld-codec-fixtures/dag-cbor-noncanonical-sources.jsonl",
        "ipld-codec-fixtures/dag-cbor-invalid.jsonl", "interop-tests/data-model-fixtures.jsonl"}) {
    for (const json& row : read_jsonl(file)) {
      // Rows are labelled by name, or by CID where they have no name, or by nothing at all.
      SCOPED_TRACE(std::string(file) + ": " + row.value("name", row.value("cid", "")));
      EXPECT_EQ(convert(test::from_hex(row["cbor_hex"].get<std::string>())), expected_outcome(row));
    }
  }
}

TEST(Vectors, CidText) {
  for (const json& row : read_jsonl("ipld-codec-fixtures/cid-text.jsonl")) {
    SCOPED_TRACE(row["cid_hex"].get<std::string>());
    // The text is made from the parsed fields, so this checks read_cid and cid_to_text together.
    EXPECT_EQ(cid_to_text(cid_of_hex(row["cid_hex"])), row["cid_text"]);
  }
  for (const json& row : read_jsonl("interop-tests/cid-syntax-decoded.jsonl")) {
    if (!row.contains("cid_hex")) continue;  // not a binary CID
    SCOPED_TRACE(row["text"].get<std::string>());
    const Cid cid = cid_of_hex(row["cid_hex"]);
    EXPECT_EQ(cid_to_text(cid), row["expected_text"]);
    // The text alone could hide a field misread and written back the same way, so the parsed
    // fields are checked one by one as well.
    EXPECT_EQ(cid.version, row["cid"]["version"]);
    EXPECT_EQ(cid.codec, row["cid"]["codec"]);
    EXPECT_EQ(cid.hash_code, row["cid"]["hash_code"]);
    EXPECT_EQ(cid.digest_size, row["cid"]["digest_len"]);
  }
}

TEST(Vectors, BaseEncodings) {
  for (const json& row : read_jsonl("multibase/base-encodings.jsonl")) {
    SCOPED_TRACE(row["input_hex"].get<std::string>());
    const std::vector<std::uint8_t> in = test::from_hex(row["input_hex"].get<std::string>());
    // Fresh strings for each row, since the encoders append.
    std::string base32, base58, base64;
    append_base32_lower(base32, in);
    append_base58btc(base58, in);
    append_base64(base64, in);
    EXPECT_EQ(base32, row["base32_lower_nopad"]);
    EXPECT_EQ(base58, row["base58btc"]);
    EXPECT_EQ(base64, row["base64_padded"]);
  }
}

// Checks an accepted archive against its sections file: every section's CID
// finds data of the listed length, and dag-cbor blocks meet the record
// reader's listed verdict.
void check_sections(const BlockMap& blocks, const std::string& dir, const json& car_case) {
  const std::vector<json> sections = read_jsonl(dir + car_case["sections_file"].get<std::string>());
  EXPECT_EQ(sections.size(), car_case["section_count"]);
  // The two counts are listed apart: section_count is the number of lines in the sections file,
  // block_count the number of entries in the map.
  EXPECT_EQ(blocks.size(), car_case["block_count"]);
  int rejected_records = 0;
  for (const json& s : sections) {
    SCOPED_TRACE(s["cid_text"].get<std::string>());
    const Cid cid = cid_of_hex(s["cid_hex"]);
    EXPECT_EQ(cid_to_text(cid), s["cid_text"]);
    const Bytes* data = blocks.find(cid);
    // A fatal failure returns from this helper only. The remaining sections and the final count
    // are skipped, but the calling test goes on to its next archive.
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->size(), s["data_len"]);
    // Sections with no record verdict are checked for their CID and length alone.
    if (!s.contains("record_expected_verdict")) continue;
    const std::string got = convert({data->begin(), data->end()});
    if (s["record_expected_verdict"] == "accept") {
      // rfind from position 0 can match only at the start, so this tests for the "error: " prefix
      // that convert() puts on failures. The exact JSON is compared just where the vector lists
      // it.
      EXPECT_EQ(got.rfind("error: ", 0), std::string::npos) << got;
      if (s.contains("record_expected_json")) {
        EXPECT_EQ(got, s["record_expected_json"]);
      }
    } else {
      ++rejected_records;
      EXPECT_EQ(got, "error: " + s["record_expected_error"].get<std::string>());
    }
  }
  // A case without this key expects no rejected records.
  EXPECT_EQ(rejected_records, car_case.value("dag_cbor_blocks_rejected_by_record_reader", 0));
}

TEST(Vectors, CarFiles) {
  for (const std::string dir : {"ipld-codec-fixtures/", "ipld-car-fixtures/", "ipld-go-car/"}) {
    for (const json& c : read_jsonl(dir + "car-cases.jsonl")) {
      const std::string file = c["file"];
      SCOPED_TRACE(dir + file);
      const std::vector<std::uint8_t> bytes = test::read_testdata("vectors/" + dir + file);
      // Checks the fixture itself before its contents, so a truncated or altered file is not taken
      // for a reader failure.
      ASSERT_EQ(bytes.size(), c["size"]);
      Result<BlockMap, CarError> blocks = read_car_blocks(bytes);
      if (c["expected_verdict"] == "accept") {
        // The streamed message is evaluated only when the assertion fails, so error() is not
        // called on a result that holds blocks.
        ASSERT_TRUE(blocks) << describe(blocks.error());
        check_sections(*blocks, dir, c);
        continue;
      }
      // Fatal, because error() on the next line needs a result that failed.
      ASSERT_FALSE(blocks);
      EXPECT_EQ(describe(blocks.error()), c["expected_message"]);
    }
  }
}

}  // namespace
}  // namespace kestrelix::decode
