// Where the NATS stream stands in the event log: the point before which the
// stream has acknowledged every event the sink was handed, kept in a small
// file beside the log's segments as a resume token ("TIME_US:COUNT" and a
// line feed). A write goes through a temporary file, an fsync and a rename,
// so that the next start finds the old point or the new one.
#pragma once

#include <filesystem>
#include <optional>

#include "kestrelix/error.h"
#include "subscribe/request.h"

namespace kestrelix::nats {

// The file's name in the event log's directory.
inline constexpr const char* kAckedFileName = "NATS-ACKED";

// The point after the event whose point before is `before`.
subscribe::Start after(subscribe::Start before);

// The point the file holds; nullopt when there is no file. Fails when it
// cannot be read or holds anything but a token.
Result<std::optional<subscribe::Start>> load_acked(const std::filesystem::path& path);

Result<void> store_acked(const std::filesystem::path& path, subscribe::Start acked);

}  // namespace kestrelix::nats
