// Decimal text of integers that need more than 64 bits, such as CBOR's
// negative integers below -2^64 + 1.
#pragma once

#include <cstdint>
#include <string>

namespace kestrelix {

// Appends a + b in decimal, exactly: the sum may need 65 bits.
void append_decimal_sum(std::string& out, std::uint64_t a, std::uint64_t b);

}  // namespace kestrelix
