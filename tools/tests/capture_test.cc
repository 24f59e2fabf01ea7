/*
 * Tests the capture format, in which each message follows its length as a 4-byte little-endian
 * number. Byte strings written out by hand pin down split_capture and its error texts, a stored
 * capture checks CaptureFile on a larger input, and a round trip checks that CaptureWriter and
 * CaptureFile agree. The failure cases compare whole messages, so a change of wording breaks them.
 */
#include "common/capture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kestrelix/testing/temp_dir.h"
#include "test_util.h"

namespace kestrelix::tools {
namespace {

using test::from_hex;

TEST(SplitCapture, Cases) {
  struct Case {
    std::string_view name, hex;
    std::vector<std::string_view> want;  // hex of each message
    std::string_view error;              // empty: must succeed
  };
  // Offsets in the errors point at the length prefix of the broken record, while the remaining
  // bytes are counted after it. In "record cut short" the first record takes 4 + 1 bytes, so the
  // second starts at 5, declares 5 and has 2 left. A zero length is a valid, empty message. The
  // largest 32-bit length must be reported as declared, not wrap round.
  const Case kCases[] = {
      {"empty file", "", {}, ""},
      {"two records", "02000000abcd 00000000 01000000ff", {"abcd", "", "ff"}, ""},
      {"length cut short", "020000", {}, "truncated length at offset 0"},
      {"record cut short",
       "01000000aa 05000000 0102",
       {},
       "truncated record at offset 5: 5 bytes declared, 2 remain"},
      {"huge declared length",
       "ffffffff00",
       {},
       "truncated record at offset 0: 4294967295 "
       "bytes declared, 1 remain"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> data = from_hex(c.hex);
    Result<std::vector<Bytes>> got = split_capture(data);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      const std::vector<std::uint8_t> want = from_hex(c.want[i]);
      EXPECT_EQ(std::vector<std::uint8_t>((*got)[i].begin(), (*got)[i].end()), want);
    }
  }
}

TEST(CaptureFile, ReadsTheRepositoryCapture) {
  Result<CaptureFile> file = CaptureFile::open(test::testdata_path("firehose-small.frames"));
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->messages().size(), 2000u);
  std::size_t total = 0;
  for (Bytes m : file->messages()) total += m.size();
  // The messages exclude the prefixes: 4260434 less 4 bytes for each of 2000 records is 4252434.
  EXPECT_EQ(total, 4260434u - 4 * 2000);
}

TEST(CaptureFile, WriterOutputReadsBack) {
  kestrelix::test::TempDir dir;
  const std::string path = dir.path() / "out.frames";
  {
    Result<CaptureWriter> writer = CaptureWriter::create(path);
    ASSERT_TRUE(writer) << writer.error().message();
    for (std::string_view m : {"first", "", "third message"}) {
      ASSERT_TRUE(writer->append(as_bytes(m)));
    }
    ASSERT_TRUE(writer->flush());
  }
  // Three prefixes of 4 bytes and texts of 5, 0 and 13 bytes make 30; the empty message still
  // takes its prefix.
  EXPECT_EQ(std::filesystem::file_size(path), 3 * 4 + 5 + 13u);
  Result<CaptureFile> file = CaptureFile::open(path);
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_EQ(file->messages().size(), 3u);
  EXPECT_EQ(as_text(file->messages()[0]), "first");
  EXPECT_EQ(as_text(file->messages()[1]), "");
  EXPECT_EQ(as_text(file->messages()[2]), "third message");
}

TEST(CaptureFile, ReportsMissingAndMalformedFiles) {
  kestrelix::test::TempDir dir;
  const std::string missing = dir.path() / "missing.frames";
  Result<CaptureFile> absent = CaptureFile::open(missing);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "open " + missing + ": No such file or directory");

  const std::string cut = dir.path() / "cut.frames";
  // The explicit length of 7 keeps the zero bytes, at which a plain C string would end. The
  // literal is split so that "abc" is not read as part of the hex escape. The temporary stream
  // closes the file at the end of the statement, before it is opened below.
  std::ofstream(cut, std::ios::binary) << std::string(
      "\x09\x00\x00\x00"
      "abc",
      7);
  Result<CaptureFile> malformed = CaptureFile::open(cut);
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().message(),
            cut + ": truncated record at offset 0: 9 bytes declared, 3 remain");

  // The directory "no" does not exist, and create must report that instead of making it.
  Result<CaptureWriter> unwritable = CaptureWriter::create(dir.path() / "no" / "such.frames");
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().message(), "create " + (dir.path() / "no" / "such.frames").string() +
                                              ": No such file or directory");
}

}  // namespace
}  // namespace kestrelix::tools
