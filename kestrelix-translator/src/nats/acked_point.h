// Where the NATS stream stands in the event log: the point before which the
// stream has acknowledged every event the sink was handed, worked out as the
// answers come, and kept in a small file beside the log's segments as a resume token
// ("TIME_US:COUNT" and a line feed). A write goes through a temporary file, an fsync and a rename,
// so that the next start finds the old point or the new one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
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

// The acknowledged point as the events go: each event handed to the
// publisher, in the order of the log, waits with the point just before it
// until the stream answers. Not synchronised: the owner serialises calls.
class AckedPoint {
 public:
  // Nothing handed yet: the point is `start`.
  void start_at(subscribe::Start start) { handed_ = start; }
  // An event handed over, whose point before it is `before`; returns the
  // number that done() takes once the stream has answered.
  std::uint64_t hand(subscribe::Start before);
  // An event passed over without a publish.
  void pass(subscribe::Start before) { handed_ = after(before); }
  // The stream stored the event (or refused it for good).
  void done(std::uint64_t number) { waiting_.erase(number); }
  // The point before which every event handed over is done; nullopt before
  // start_at or the first event.
  std::optional<subscribe::Start> point() const;

 private:
  std::map<std::uint64_t, subscribe::Start> waiting_;  // by number, the point before each
  std::uint64_t next_ = 0;
  std::optional<subscribe::Start> handed_;  // the point after the last event handed or passed
};

}  // namespace kestrelix::nats
