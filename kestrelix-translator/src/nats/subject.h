// Where an event goes in NATS: its subject and its de-duplication id. Pure
// functions of the event and its frame position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrelix/decode/event.h"

namespace kestrelix::nats {

// "{prefix}.account", "{prefix}.identity", or "{prefix}.commit.{collection}"
// with the collection's dots as token separators, so consumers can subscribe
// to "{prefix}.commit.app.example.>". nullopt when the collection cannot be
// spelled as subject tokens: an empty token, or a space, control character,
// "*" or ">" anywhere (a wildcard would let one event match many filters).
std::optional<std::string> subject_for(std::string_view prefix, const decode::Event& event);
// The same for an event of `kind` (and a commit's `collection`).
std::optional<std::string> subject_for(std::string_view prefix, decode::EventKind kind,
                                       std::string_view collection);

// The de-duplication id of the `index`th event of the frame with `seq`:
// "{seq}-{index}". The same frame sent again yields the same ids.
std::string message_id(std::int64_t seq, std::size_t index);

}  // namespace kestrelix::nats
