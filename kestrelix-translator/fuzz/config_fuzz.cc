// Fuzzes the configuration reader with arbitrary file contents: it must
// accept or reject every text with a message, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kestrelix::config::parse_config(text);
  return 0;
}
