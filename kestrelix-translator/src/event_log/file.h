// The few file calls the event log makes, with their retries: positioned
// reads and writes that go on after a partial transfer or an interrupted call.
// Descriptors are held by Fd.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fd.h"
#include "kestrelix/error.h"

namespace kestrelix::event_log {

// Reads up to `n` bytes at `offset` into `out`: fewer only at the end of the file.
inline Result<std::size_t> read_at(int fd, char* out, std::size_t n, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd, out + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

// Writes all of `data` at `offset`.
inline Result<void> write_at(int fd, std::string_view data, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t put =
        ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (put < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (put == 0) return os_error(EIO);
    done += static_cast<std::size_t>(put);
  }
  return {};
}

}  // namespace kestrelix::event_log
