/*
 * Checks reading and replacing whole files, with real files in a fresh temp dir. The read cases
 * tell three results apart: the bytes, nothing there, and an error with its exact text. The
 * replace test needs the reader too, to see what is left in the target after a success and after
 * failures.
 */
#include "small_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>

#include "kestrelix/testing/temp_dir.h"

namespace kestrelix {
namespace {

TEST(ReadRegularFile, Cases) {
  test::TempDir tmp;
  const std::filesystem::path dir = tmp.path();
  // Longer than one read, with a NUL and bytes that are not UTF-8, which are
  // kept as they are.
  std::string big(40000, 'x');
  big[7] = '\0';
  big[39999] = '\xff';
  std::ofstream(dir / "big", std::ios::binary) << big;
  std::ofstream(dir / "empty", std::ios::binary);
  // Nothing opens the other end, so a plain blocking open for reading would hang here; the case
  // expects an error instead.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string_view name;
    std::filesystem::path path;
    ErrnoNumber number;
    std::optional<std::string> want;  // the bytes; nullopt: nothing is there
    std::string_view error;           // non-empty: the read must fail with this text
  };
  const Case kCases[] = {
      {"whole", dir / "big", ErrnoNumber::Omitted, big, ""},
      {"empty", dir / "empty", ErrnoNumber::Omitted, "", ""},
      {"missing", dir / "absent", ErrnoNumber::Shown, std::nullopt, ""},
      {"directory", dir, ErrnoNumber::Omitted, std::nullopt, "Is a directory"},
      {"directory, numbered", dir, ErrnoNumber::Shown, std::nullopt,
       "Is a directory (os error 21)"},
      {"below a file", dir / "big" / "x", ErrnoNumber::Shown, std::nullopt,
       "Not a directory (os error 20)"},
      {"fifo", dir / "fifo", ErrnoNumber::Shown, std::nullopt, "not a regular file"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<std::optional<std::string>> got = read_regular_file(c.path, c.number);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << "read " << got->value_or("nothing");
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(ReplaceFile, ReplacesWholeAndNamesTheStepThatFailed) {
  test::TempDir tmp;
  const std::filesystem::path dir = tmp.path();
  const std::filesystem::path file = dir / "point";
  const std::filesystem::path temp = dir / "point.tmp";
  // Longer than the new text, so writing over it without cutting the rest would show.
  std::ofstream(file) << "old text that is longer\n";
  ASSERT_TRUE(replace_file(file, temp, "new\n", 0600));
  EXPECT_EQ(read_regular_file(file, ErrnoNumber::Omitted)->value_or(""), "new\n");
  EXPECT_FALSE(std::filesystem::exists(temp));

  // A file can't be renamed over a directory, which makes the last step fail.
  std::filesystem::create_directories(dir / "taken" / "inside");
  struct Case {
    std::string_view name;
    std::filesystem::path path, temp;
    std::string_view error;  // as wrapped for the caller
  };
  // Each case fails one step later: the parent of the temp file is missing, /dev/full opens but
  // refuses data, and the target is a directory.
  const Case kCases[] = {
      {"create", file, dir / "absent" / "t", "create TEMP"},
      {"write", file, "/dev/full", "write TEMP"},
      {"rename", dir / "taken", temp, "put it in place"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<void, ReplaceError> got = replace_file(c.path, c.temp, "x", 0600);
    ASSERT_FALSE(got);
    // The first argument names the temp file in the create and write messages; the second is the
    // whole message when the rename fails.
    const Error said = std::move(got).error().wrap("TEMP", "put it in place");
    EXPECT_EQ(said.message(), c.error);
    ASSERT_EQ(said.causes().size(), 1u);
  }
  // The create and write cases aimed at this file, and it must keep its content.
  EXPECT_EQ(read_regular_file(file, ErrnoNumber::Omitted)->value_or(""), "new\n");
}

}  // namespace
}  // namespace kestrelix
