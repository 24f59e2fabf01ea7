/*
 * Appends a + b in decimal, summed in 128 bits so that two 64-bit values cannot wrap; zero gives
 * "0".
 */
#include "kestrelix/decimal.h"

namespace kestrelix {

void append_decimal_sum(std::string& out, std::uint64_t a, std::uint64_t b) {
  unsigned __int128 v = static_cast<unsigned __int128>(a) + b;
  char digits[40];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  while (n > 0) out.push_back(digits[--n]);
}

}  // namespace kestrelix
