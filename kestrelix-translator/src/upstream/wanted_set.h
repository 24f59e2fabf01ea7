// The collections whose commit events the translator keeps. Membership is
// exact, case-sensitive equality of the whole name: no prefixes or patterns.
// An empty set keeps everything, and account and identity events always pass.
// Built once per upstream task and read-only afterwards, so any number of
// readers may share it without a lock.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kestrelix/decode/event.h"

namespace kestrelix::upstream {

class WantedSet {
 public:
  WantedSet() = default;
  // Duplicate names collapse into one entry.
  explicit WantedSet(const std::vector<std::string>& collections);

  bool empty() const { return names_.empty(); }
  std::size_t size() const { return names_.size(); }
  bool contains(std::string_view collection) const {
    return names_.find(collection) != names_.end();
  }

  // True when `event` goes on to the subscribers: the set is empty, the event
  // is not a commit, or its collection is in the set.
  bool passes(const decode::Event& event) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_set<std::string, Hash, std::equal_to<>> names_;
};

}  // namespace kestrelix::upstream
