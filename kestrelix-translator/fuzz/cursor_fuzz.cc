// Fuzzes the cursor file reader with arbitrary contents. Every number it
// accepts must come back unchanged from the text the store writes for it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "upstream/cursor_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kestrelix::upstream::CursorStore;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto cursor = CursorStore::parse(text);
  if (!cursor || !cursor->has_value()) return 0;
  const auto again = CursorStore::parse(std::to_string(**cursor) + "\n");
  if (!again || *again != *cursor) std::abort();
  return 0;
}
