#include "read_file.h"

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

}  // namespace
}  // namespace kestrelix
