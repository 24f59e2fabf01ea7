/*
 * Checks CursorStore on real files, with a new temporary directory for each test that touches the
 * disk. load reads a signed 64-bit number from a text file, store writes one through a temporary
 * file beside the target, and temp_path names that temporary file. A missing or blank file loads
 * successfully without a value; other trouble is an error whose exact text is compared. The
 * permission tests set the mode first, then call hand_over, then act inside as_unprivileged.
 */
#include "upstream/cursor_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

#include "kestrelix/testing/files.h"
#include "kestrelix/testing/temp_dir.h"
#include "unprivileged.h"

namespace kestrelix::upstream {
namespace {

using kestrelix::test::as_unprivileged;
using kestrelix::test::hand_over;
using kestrelix::test::TempDir;

// Replaces what the file held. The stream is a temporary object, so the file is flushed and closed
// when the statement ends and can be loaded right after.
void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

using kestrelix::test::read_file;

// A load has three outcomes here: a number, success without a number, and an error.
TEST(CursorStoreLoad, FileContents) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::string name, content;
    std::optional<std::int64_t> want;  // nullopt: loads as absent
    std::string error;                 // non-empty: the load must fail with this text
  };
  // White space, Unicode kinds included, is trimmed at both ends but not inside, so "1 2" fails on
  // the space. One sign is taken: "+-1" then meets a bad digit, while "-" has no digits left. Both
  // ends of the range must load; the smallest has no positive counterpart in 64 signed bits, so
  // reading the digits first and negating afterwards would overflow.
  const Case kCases[] = {
      {"digits and line feed", "12345\n", 12345, ""},
      {"surrounding spaces", "  12345  ", 12345, ""},
      {"carriage return and line feed", "12345\r\n", 12345, ""},
      {"tabs and vertical space", "\t\v\f42\t", 42, ""},
      {"unicode white space", "\u00a0\u3000 42 \u2028\u0085", 42, ""},
      {"plus sign", "+7", 7, ""},
      {"minus sign", "-3\n", -3, ""},
      {"zero", "0", 0, ""},
      {"leading zeros", "007", 7, ""},
      {"largest", "9223372036854775807", kMax, ""},
      {"smallest", "-9223372036854775808", kMin, ""},
      {"empty", "", std::nullopt, ""},
      {"only a line feed", "\n", std::nullopt, ""},
      {"only white space", " \t\r\n\u2003", std::nullopt, ""},
      {"letter after digits", "12a", std::nullopt, "invalid digit in number"},
      {"underscore", "1_000", std::nullopt, "invalid digit in number"},
      {"decimal point", "1.5", std::nullopt, "invalid digit in number"},
      {"inner space", "1 2", std::nullopt, "invalid digit in number"},
      {"second line", "1\n2\n", std::nullopt, "invalid digit in number"},
      {"two signs", "+-1", std::nullopt, "invalid digit in number"},
      {"fullwidth digit", "\uff11", std::nullopt, "invalid digit in number"},
      {"lone minus", "-", std::nullopt, "no digits in number"},
      {"lone plus", " + ", std::nullopt, "no digits in number"},
      {"one above the largest", "9223372036854775808", std::nullopt,
       "number out of range for a signed 64-bit integer"},
      {"one below the smallest", "-9223372036854775809", std::nullopt,
       "number out of range for a signed 64-bit integer"},
      {"invalid UTF-8", "12\xff", std::nullopt, "invalid UTF-8"},
      {"UTF-8 surrogate", "\xed\xa0\x80", std::nullopt, "invalid UTF-8"},
  };
  TempDir dir;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "cursor", c.content);
    Result<std::optional<std::int64_t>> got = CursorStore::load(dir / "cursor");
    // An empty `error` means the load has to succeed, and only then is `want` compared.
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    // The Result says only that the load worked; whether there was a number is told by the
    // optional inside it.
    EXPECT_EQ(*got, c.want);
  }
}

// No file yet is a normal state, such as before a first store, so it must not be reported as an
// error.
TEST(CursorStoreLoad, MissingFileIsAbsent) {
  TempDir dir;
  Result<std::optional<std::int64_t>> got = CursorStore::load(dir / "no-such-file");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, std::nullopt);
}

TEST(CursorStoreLoad, UnreadablePathsFailWithSystemText) {
  TempDir dir;
  std::filesystem::create_directory(dir / "a-directory");
  write_file(dir / "a-file", "1\n");
  // Opening a FIFO for reading normally blocks until a writer comes, and none comes here. The load
  // has to notice the file type and fail instead of hanging.
  ASSERT_EQ(::mkfifo((dir / "a-fifo").c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::filesystem::path path;
    std::string error;
  };
  const Case kCases[] = {
      {"directory", dir / "a-directory", "Is a directory"},
      {"parent is a regular file", dir / "a-file" / "cursor", "Not a directory"},
      {"fifo", dir / "a-fifo", "not a regular file"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<std::optional<std::int64_t>> got = CursorStore::load(c.path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST(CursorStoreLoad, NoPermission) {
  TempDir dir;
  write_file(dir / "cursor", "1\n");
  std::filesystem::permissions(dir / "cursor", std::filesystem::perms::none);
  // Hands over the directory along with the file, so that the refusal comes from the file's empty
  // mode. Changing the owner must come after the file exists.
  hand_over(dir.path());
  // The answer travels as a string because under root the body runs in a child process. "loaded"
  // stands for an unexpected success and cannot be mistaken for the error text.
  Result<std::string> error = as_unprivileged([&] {
    Result<std::optional<std::int64_t>> got = CursorStore::load(dir / "cursor");
    return got ? std::string("loaded") : got.error().message();
  });
  // This fails only if the body gave no answer at all; the error of the load itself is the text
  // compared next.
  ASSERT_TRUE(error) << error.error().message();
  EXPECT_EQ(*error, "Permission denied");
}

// Only the last extension of the file name is replaced, so a.b.c gives a.b.cursor.tmp. A leading
// dot starts no extension, nor do the dots of `..` or of a directory, whereas the final dot of
// `seq.` is an empty extension and is dropped.
TEST(CursorStoreTempPath, Names) {
  struct Case {
    std::string cursor, temp;
  };
  const Case kCases[] = {
      {"/var/lib/kx/cursor", "/var/lib/kx/cursor.cursor.tmp"},
      {"/var/lib/kx/cursor.txt", "/var/lib/kx/cursor.cursor.tmp"},
      {"state/seq.dat", "state/seq.cursor.tmp"},
      {"cursor", "cursor.cursor.tmp"},
      {"/data/.cursor", "/data/.cursor.cursor.tmp"},
      {"/data/a.b.c", "/data/a.b.cursor.tmp"},
      {"/data.d/cursor", "/data.d/cursor.cursor.tmp"},
      {"/data/..", "/data/...cursor.tmp"},
      {"/data/seq.", "/data/seq.cursor.tmp"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.cursor);
    // Compares the characters themselves; comparing two paths would go element by element and
    // overlook doubled slashes.
    EXPECT_EQ(CursorStore::temp_path(c.cursor).native(), c.temp);
  }
}

TEST(CursorStoreStore, WritesDecimalAndOneLineFeed) {
  struct Case {
    std::int64_t seq;
    std::string text;
  };
  const Case kCases[] = {
      {123456789, "123456789\n"},
      {-3, "-3\n"},
      {0, "0\n"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808\n"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807\n"},
  };
  TempDir dir;
  const std::filesystem::path path = dir / "cursor.txt";
  // Longer than any number stored below, so a store that did not replace the whole file would
  // leave a visible tail.
  write_file(path, "a much longer previous content\n");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(CursorStore::store(path, c.seq));
    EXPECT_EQ(read_file(path), c.text);
    // The target is cursor.txt, whose extension gives way to .cursor.tmp; the temporary file must
    // be gone after each store.
    EXPECT_FALSE(std::filesystem::exists(dir / "cursor.cursor.tmp"));
    Result<std::optional<std::int64_t>> back = CursorStore::load(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.seq);
  }
}

TEST(CursorStoreStore, CreatesTheDirectoryChain) {
  TempDir dir;
  const std::filesystem::path path = dir / "a/b/c/cursor";
  Result<void> stored = CursorStore::store(path, 42);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(read_file(path), "42\n");
  // Dereferencing the iterator needs an entry in the directory, which the read above has already
  // shown to exist.
  EXPECT_EQ(std::filesystem::directory_iterator(dir / "a/b/c")->path(), path);
}

TEST(CursorStoreStore, ReusesALeftoverTemporaryFile) {
  TempDir dir;
  // If the temporary file were opened without being emptied, the end of this text would follow the
  // 7 into the cursor.
  write_file(dir / "cursor.cursor.tmp", "garbage from a failed store, longer than the number");
  ASSERT_TRUE(CursorStore::store(dir / "cursor", 7));
  EXPECT_EQ(read_file(dir / "cursor"), "7\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "cursor.cursor.tmp"));
}

// A failed store must leave the previous cursor readable. Root ignores
// directory permissions, so the failures here come from the file system's
// shape: the temporary name taken by a directory, or a directory part that is
// a regular file.
TEST(CursorStoreStore, FailureLeavesTheOldFileIntact) {
  TempDir dir;
  const std::filesystem::path path = dir / "cursor";
  write_file(path, "41\n");
  // A directory under the temporary name makes the store fail before it can replace the target.
  std::filesystem::create_directory(dir / "cursor.cursor.tmp");
  Result<void> stored = CursorStore::store(path, 42);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message(), "Is a directory");
  EXPECT_EQ(read_file(path), "41\n");

  write_file(dir / "plain", "");
  stored = CursorStore::store(dir / "plain" / "cursor", 42);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message(), "Not a directory");
}

TEST(CursorStoreStore, DirectoryWithoutWritePermission) {
  TempDir dir;
  const std::filesystem::path path = dir / "cursor";
  write_file(path, "41\n");
  // Without write permission the directory can be searched and its file read, but no temporary
  // file can be created in it.
  std::filesystem::permissions(
      dir.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  hand_over(dir.path());
  Result<std::string> error = as_unprivileged([&] {
    Result<void> stored = CursorStore::store(path, 42);
    return stored ? std::string("stored") : stored.error().message();
  });
  // Comes before the assertions, as a failed ASSERT leaves the test at once and the directory
  // would keep a mode that forbids removing its entries.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
  ASSERT_TRUE(error) << error.error().message();
  EXPECT_EQ(*error, "Permission denied");
  EXPECT_EQ(read_file(path), "41\n");
}

}  // namespace
}  // namespace kestrelix::upstream
