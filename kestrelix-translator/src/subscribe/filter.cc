/*
 * Decides which requests an event passes, either one at a time or for all subscribers at once
 * through bit sets. Setting a filter files the subscriber's bit under each name, prefix and DID it
 * asks for, or in an "any" set for a list it leaves out. Selecting starts from the bits of the
 * event's kind and ANDs in those that pass on the DID and, for commits, on the collection.
 * Clearing walks the key pointers kept per subscriber, so the maps, those pointers and the prefix
 * length counts must change together.
 */
#include "subscribe/filter.h"

#include <algorithm>

namespace kestrelix::subscribe {
namespace {

// The prefix an entry names ("a.b." for "a.b.*"), or empty for an exact name.
std::string_view prefix_of(std::string_view entry) {
  // Drops the star but keeps the dot, so "a.b.*" gives "a.b.", which "a.bc" does not start with.
  if (entry.size() >= 2 && entry.ends_with(".*")) return entry.substr(0, entry.size() - 1);
  return {};
}

bool collection_passes(const std::vector<std::string>& entries, std::string_view collection) {
  for (const std::string& entry : entries) {
    const std::string_view prefix = prefix_of(entry);
    if (prefix.empty() ? collection == entry
                       : collection.size() > prefix.size() && collection.starts_with(prefix)) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool matches(const Request& request, const decode::Event& event) {
  if (request.kinds && std::find(request.kinds->begin(), request.kinds->end(), event.kind()) ==
                           request.kinds->end()) {
    return false;
  }
  if (request.dids && std::find(request.dids->begin(), request.dids->end(),
                                std::string_view(event.did)) == request.dids->end()) {
    return false;
  }
  const decode::CommitEvent* commit = event.commit();
  // An event that is no commit skips this test, so even an empty collections list lets it through.
  if (commit != nullptr && request.collections) {
    return collection_passes(*request.collections, commit->collection);
  }
  return true;
}

// Rounds up to whole words: 64 subscribers take one word, 65 take two. Callers must keep `bit`
// below the capacity, as it indexes entries_ and the bit sets directly.
FilterIndex::FilterIndex(std::size_t capacity)
    : capacity_(capacity),
      words_((capacity + 63) / 64),
      entries_(capacity),
      any_collection_(words_),
      any_did_(words_) {
  for (Bits& kind : kinds_) kind.assign(words_, 0);
}

// Bit 70, for example, is bit 6 of word 1. A new key starts with no bits set, so its first caller
// always gets the key back.
const std::string* FilterIndex::add(TextMap& map, std::string_view key, std::size_t bit) {
  auto it = map.find(key);
  if (it == map.end()) it = map.emplace(std::string(key), Bits(words_, 0)).first;
  std::uint64_t& word = it->second[bit / 64];
  const std::uint64_t one = std::uint64_t{1} << (bit % 64);
  if ((word & one) != 0) return nullptr;
  word |= one;
  return &it->first;
}

void FilterIndex::remove(TextMap& map, const std::string* key, std::size_t bit) {
  const auto it = map.find(*key);
  if (it == map.end()) return;
  it->second[bit / 64] &= ~(std::uint64_t{1} << (bit % 64));
  // With its last bit gone the entry goes too, and `key`, which points into it, dangles from here
  // on.
  if (std::all_of(it->second.begin(), it->second.end(), [](std::uint64_t w) { return w == 0; })) {
    map.erase(it);
  }
}

void FilterIndex::set(std::size_t bit, const Request& request) {
  // Starting from nothing keeps bits of the earlier request from surviving into the new one.
  clear(bit);
  const std::size_t word = bit / 64;
  const std::uint64_t one = std::uint64_t{1} << (bit % 64);
  Entries& mine = entries_[bit];
  if (request.collections) {
    for (const std::string& entry : *request.collections) {
      const std::string_view prefix = prefix_of(entry);
      // A repeat finds its bit set already and is left out.
      if (prefix.empty()) {
        if (const std::string* key = add(exact_, entry, bit)) mine.exact.push_back(key);
      } else if (const std::string* key = add(prefixes_, prefix, bit)) {
        // The length is the index: "a.b." has length 4 and needs five counters. Each subscriber
        // naming a prefix counts once, to match the one decrement in clear.
        if (prefix_lengths_.size() <= key->size()) prefix_lengths_.resize(key->size() + 1);
        ++prefix_lengths_[key->size()];
        mine.prefixes.push_back(key);
      }
    }
  } else {
    // Set only when the list is absent. An empty list sets no bit here or in the maps, so no
    // commit passes.
    any_collection_[word] |= one;
  }
  if (request.dids) {
    for (const std::string& did : *request.dids) {
      if (const std::string* key = add(dids_, did, bit)) mine.dids.push_back(key);
    }
  } else {
    any_did_[word] |= one;
  }
  for (std::size_t k = 0; k < decode::kEventKinds; ++k) {
    const auto kind = static_cast<decode::EventKind>(k);
    if (!request.kinds ||
        std::find(request.kinds->begin(), request.kinds->end(), kind) != request.kinds->end()) {
      kinds_[k][word] |= one;
    }
  }
}

void FilterIndex::clear(std::size_t bit) {
  const std::size_t word = bit / 64;
  const std::uint64_t keep = ~(std::uint64_t{1} << (bit % 64));
  Entries& mine = entries_[bit];
  for (const std::string* key : mine.exact) remove(exact_, key, bit);
  for (const std::string* key : mine.prefixes) {
    // Takes the length before the removal, which may destroy the string.
    --prefix_lengths_[key->size()];
    remove(prefixes_, key, bit);
  }
  while (!prefix_lengths_.empty() && prefix_lengths_.back() == 0) prefix_lengths_.pop_back();
  for (const std::string* key : mine.dids) remove(dids_, key, bit);
  // The pointers may dangle after the removals above, so they are dropped before anything can
  // follow them.
  mine = Entries{};
  any_collection_[word] &= keep;
  any_did_[word] &= keep;
  for (Bits& kind : kinds_) kind[word] &= keep;
}

void FilterIndex::merge(const TextMap& map, std::string_view key, std::uint64_t* out,
                        std::size_t n) {
  const auto it = map.find(key);
  if (it == map.end()) return;
  for (std::size_t i = 0; i < n; ++i) out[i] |= it->second[i];
}

bool FilterIndex::select(const decode::Event& event, std::uint64_t* mask) const {
  const decode::CommitEvent* commit = event.commit();
  return select(event.kind(), event.did,
                commit != nullptr ? std::string_view(commit->collection) : std::string_view(),
                mask);
}

bool FilterIndex::select(decode::EventKind event_kind, std::string_view did,
                         std::string_view collection, std::uint64_t* mask) const {
  const Bits& kind = kinds_[static_cast<std::size_t>(event_kind)];
  std::copy(kind.begin(), kind.end(), mask);
  // `mask` is already written, all zeros, when this returns early.
  if (std::all_of(mask, mask + words_, [](std::uint64_t w) { return w == 0; })) return false;

  // Bits that pass on the DID, ANDed in.
  std::uint64_t scratch[16];
  std::vector<std::uint64_t> wide;
  std::uint64_t* pass = scratch;
  // The stack buffer serves up to 16 words, or 1024 subscribers; only a larger index allocates for
  // each event.
  if (words_ > std::size(scratch)) {
    wide.resize(words_);
    pass = wide.data();
  }
  // A subscriber passes either by naming no DIDs or by naming this one, hence an OR of the two
  // sets before the AND.
  std::copy(any_did_.begin(), any_did_.end(), pass);
  if (!dids_.empty()) merge(dids_, did, pass, words_);
  for (std::size_t i = 0; i < words_; ++i) mask[i] &= pass[i];

  if (event_kind == decode::EventKind::Commit) {
    std::copy(any_collection_.begin(), any_collection_.end(), pass);
    if (!exact_.empty()) merge(exact_, collection, pass, words_);
    // Only at a '.' whose prefix length some subscriber named, and never the
    // whole collection: a prefix matches longer names only.
    const std::size_t longest = std::min(prefix_lengths_.size(), collection.size());
    // With only "a.b." named there are 5 counters. For "a.b.c" `len` reaches 4, finds the dot at
    // index 3 and looks up "a.b."; for "a.b." itself it stops at 3 and finds nothing.
    for (std::size_t len = 1; len < longest; ++len) {
      if (collection[len - 1] == '.' && prefix_lengths_[len] != 0) {
        merge(prefixes_, collection.substr(0, len), pass, words_);
      }
    }
    for (std::size_t i = 0; i < words_; ++i) mask[i] &= pass[i];
  }
  return std::any_of(mask, mask + words_, [](std::uint64_t w) { return w != 0; });
}

}  // namespace kestrelix::subscribe
