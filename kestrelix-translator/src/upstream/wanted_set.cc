/*
 * Builds the name set and filters events by it; a null commit() marks an event that is not a
 * commit.
 */
#include "upstream/wanted_set.h"

namespace kestrelix::upstream {

WantedSet::WantedSet(const std::vector<std::string>& collections)
    : names_(collections.begin(), collections.end()) {}

bool WantedSet::passes(const decode::Event& event) const {
  if (names_.empty()) return true;
  const decode::CommitEvent* commit = event.commit();
  return commit == nullptr || contains(commit->collection);
}

}  // namespace kestrelix::upstream
