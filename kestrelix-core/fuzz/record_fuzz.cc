// Feeds arbitrary bytes to the record reader. Beyond not crashing, it must
// agree with the independent oracle: the same verdict, the same failure, and
// for an accepted record the text the oracle writes for its value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kestrelix/decode/dag_cbor.h"
#include "kestrelix/testing/record_value.h"

using namespace kestrelix;
using namespace kestrelix::decode;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes block(data, size);
  Result<test::RecordValue, RecordError> value = test::read_record_value(block);
  std::string text = "prefix";
  Result<void, RecordError> read = append_record_json(text, block);
  if (value.has_value() != read.has_value()) std::abort();
  if (!value) {
    if (!(read.error() == value.error())) std::abort();
    if (describe(value.error()).empty()) std::abort();
    if (text != "prefix") std::abort();
    return 0;
  }
  if (text != "prefix" + test::record_json(*value)) std::abort();
  return 0;
}
