// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78), the checksum of the
// event log's segment headers and records. Uses the SSE4.2 instruction when
// the processor has it (three streams side by side over longer runs), else
// tables (slicing by eight); both give the same values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrelix::event_log {

// The CRC-32C of `data`, continuing from `crc` (the value of the bytes
// before it; 0 for none), so crc32c(b, crc32c(a)) == crc32c(a + b).
std::uint32_t crc32c(std::string_view data, std::uint32_t crc = 0);

// The same by the tables only, whatever the processor, so that tests can
// hold the two paths to each other.
std::uint32_t crc32c_portable(std::string_view data, std::uint32_t crc = 0);

}  // namespace kestrelix::event_log
