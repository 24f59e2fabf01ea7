// Helpers shared by the tests: hex fixtures and test data files.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kestrelix/decode/json_value.h"
#include "kestrelix/testing/hex.h"

namespace kestrelix::test {

// A SHA-256 digest, in hex, for the CIDs the tests build.
inline constexpr std::string_view kSampleDigest =
    "e30f7e51e257e9f7da46b7cfb9174bf9ae2d238491fa07e9f85e2915bfa4d829";

// The JSON text of a value tree.
inline std::string json_of(const decode::JsonValue& v) {
  std::string out;
  decode::write_json(out, v);
  return out;
}

// The bytes of a file under the tests' data directory.
inline std::vector<std::uint8_t> read_testdata(const std::string& relative) {
  std::ifstream f(std::string(KESTRELIX_TESTDATA_DIR) + "/" + relative, std::ios::binary);
  if (!f) throw std::runtime_error("missing test data: " + relative);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

}  // namespace kestrelix::test
