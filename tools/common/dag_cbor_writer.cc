/*
 * Serialises a Value tree to DAG-CBOR by visiting its variant and recursing into arrays and maps,
 * with every level appending to the same output vector. Heads take their shortest form and map
 * entries are sorted while encoding, so maps with the same distinct keys and values give the same
 * bytes in any insertion order. CIDs made from these bytes rely on that.
 */
#include "common/dag_cbor_writer.h"

#include <algorithm>
#include <bit>

namespace kestrelix::tools {

// Arguments below 24 fit in the first byte; larger ones follow it big-endian in 1, 2, 4 or 8
// bytes. Major 3 with 500 gives 79 01 f4.
void append_cbor_head(std::vector<std::uint8_t>& out, std::uint8_t major, std::uint64_t argument) {
  const std::uint8_t m = static_cast<std::uint8_t>(major << 5);
  int width = 0;
  if (argument < 24) {
    out.push_back(static_cast<std::uint8_t>(m | argument));
    return;
  } else if (argument <= 0xff) {
    out.push_back(m | 24);
    width = 1;
  } else if (argument <= 0xffff) {
    out.push_back(m | 25);
    width = 2;
  } else if (argument <= 0xffffffff) {
    out.push_back(m | 26);
    width = 4;
  } else {
    out.push_back(m | 27);
    width = 8;
  }
  for (int i = width - 1; i >= 0; --i) {
    out.push_back(static_cast<std::uint8_t>(argument >> (8 * i)));
  }
}

// Length decides before content, so "b" sorts ahead of "aa".
bool dag_key_less(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

std::vector<std::uint8_t> Value::encode() const {
  std::vector<std::uint8_t> out;
  encode(out);
  return out;
}

void Value::encode(std::vector<std::uint8_t>& out) const {
  struct Visitor {
    std::vector<std::uint8_t>& out;
    void operator()(std::nullptr_t) { out.push_back(0xf6); }
    void operator()(bool b) { out.push_back(b ? 0xf5 : 0xf4); }
    // CBOR stores a negative n as -1 - n, so argument 0 with `negative` set means -1.
    void operator()(const Integer& i) { append_cbor_head(out, i.negative ? 1 : 0, i.argument); }
    void operator()(double d) {
      // Doubles stay 64 bits wide even when a shorter float would be exact, as DAG-CBOR requires.
      out.push_back(0xfb);
      const std::uint64_t bits = std::bit_cast<std::uint64_t>(d);
      for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    }
    void operator()(const std::string& s) {
      append_cbor_head(out, 3, s.size());
      out.insert(out.end(), s.begin(), s.end());
    }
    void operator()(const ByteString& b) {
      append_cbor_head(out, 2, b.data.size());
      out.insert(out.end(), b.data.begin(), b.data.end());
    }
    void operator()(const Link& l) {
      append_cbor_head(out, 6, 42);
      // The extra byte is the 0x00 prefix DAG-CBOR puts before a binary CID: 36 bytes are declared
      // as 37.
      append_cbor_head(out, 2, l.cid.bytes.size() + 1);
      out.push_back(0x00);
      out.insert(out.end(), l.cid.bytes.begin(), l.cid.bytes.end());
    }
    void operator()(const Array& a) {
      append_cbor_head(out, 4, a.items.size());
      for (const Value& v : a.items) v.encode(out);
    }
    void operator()(const Map& m) {
      // Sorting pointers leaves the const map untouched and copies no values.
      std::vector<const Entry*> sorted;
      sorted.reserve(m.entries.size());
      for (const Entry& e : m.entries) sorted.push_back(&e);
      std::sort(sorted.begin(), sorted.end(),
                [](const Entry* a, const Entry* b) { return dag_key_less(a->first, b->first); });
      append_cbor_head(out, 5, sorted.size());
      for (const Entry* e : sorted) {
        append_cbor_head(out, 3, e->first.size());
        out.insert(out.end(), e->first.begin(), e->first.end());
        e->second.encode(out);
      }
    }
  };
  std::visit(Visitor{out}, v_);
}

}  // namespace kestrelix::tools
