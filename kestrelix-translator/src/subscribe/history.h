// A subscriber's way through the event log: from where its request starts,
// the frames of the events its filter passes, as the log holds them, and a
// gap notice wherever the log is missing something, until it has caught up
// with what the log has written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "event_log/log.h"
#include "kestrelix/error.h"
#include "kestrelix/ipc/frame_writer.h"
#include "subscribe/filter.h"
#include "subscribe/request.h"

namespace kestrelix::subscribe {

class History {
 public:
  // Starts after `start` with `request`'s filter. `log` must outlive it.
  History(const event_log::Log& log, const Request& request, Start start);

  // The filter for the events not yet put into a burst.
  void refilter(const Request& request);

  // Adds the frames of the next events, and gap notices, to `burst` until it
  // is full or the log has no more written (or no more up to the message at
  // `until_us`, when given); true while more may follow at once, false once
  // it has caught up. Fails when the log cannot be read.
  Result<bool> fill(ipc::FrameBurst& burst, std::optional<std::int64_t> until_us = std::nullopt);

  // Everything up to here has been put into a burst: the time of the last
  // message done with, and how many of its events the filter passed, when
  // part of it is still to come.
  Start position() const { return position_; }

  // Log bytes read so far, and events put into bursts.
  std::uint64_t bytes_read() const { return entries_.bytes_read(); }
  std::uint64_t events() const { return events_; }

 private:
  // Puts the entry at the cursor, from event next_event_ on, into `burst`;
  // false when the burst filled first.
  bool take_entry(const event_log::Entry& entry, ipc::FrameBurst& burst);

  event_log::EntryCursor entries_;
  FilterIndex filter_;
  Start position_;
  std::optional<std::uint64_t> skip_;  // events of the message at position_ to pass over
  std::size_t next_event_ = 0;         // of the entry at the cursor
  std::uint64_t passed_in_entry_ = 0;  // events the filter passed in the entry at the cursor
  std::uint64_t events_ = 0;
};

}  // namespace kestrelix::subscribe
