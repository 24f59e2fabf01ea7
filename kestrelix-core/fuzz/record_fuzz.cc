// Feeds arbitrary bytes to the record reader. Beyond not crashing, the direct
// JSON path and the path straight to JSON text must agree with read_record
// followed by record_to_json, and every accepted record must write as JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kestrelix/decode/dag_cbor.h"
#include "kestrelix/decode/json.h"

using namespace kestrelix;
using namespace kestrelix::decode;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes block(data, size);
  Result<RecordValue, RecordError> value = read_record(block);
  Result<JsonValue, RecordFailure> direct = decode_record(block, Cid{});
  Result<JsonValue, RecordFailure> text = decode_record_text(block, Cid{});
  if (value.has_value() != direct.has_value()) std::abort();
  if (value.has_value() != text.has_value()) std::abort();
  if (!value) {
    if (!(direct.error().source == value.error())) std::abort();
    if (!(text.error().source == value.error())) std::abort();
    if (describe(value.error()).empty()) std::abort();
    return 0;
  }
  if (!(record_to_json(*value) == *direct)) std::abort();
  std::string out;
  write_json(out, *direct);
  if (!(*text == JsonValue(JsonText{out}))) std::abort();
  return 0;
}
