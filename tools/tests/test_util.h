// Helpers shared by the tools' tests: hex fixtures and the test data.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kestrelix/testing/hex.h"

namespace kestrelix::tools::test {

using kestrelix::test::from_hex;
using kestrelix::test::to_hex;

inline std::string testdata_path(std::string_view relative) {
  std::string path = KESTRELIX_TESTDATA_DIR;
  // The slash is added here, so callers pass a path such as a/b.bin without a leading one.
  path += '/';
  path += relative;
  return path;
}

// An empty file gives an empty vector, while one that cannot be opened throws, so a missing
// fixture is not taken for empty data.
inline std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  // Stream buffer iterators keep whitespace bytes, which formatted extraction would skip.
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

}  // namespace kestrelix::tools::test
