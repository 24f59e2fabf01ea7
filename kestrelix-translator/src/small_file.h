// Small files read and replaced whole: the configuration, the cursor, the
// event log's FORMAT and the NATS sink's acknowledged point.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kestrelix/error.h"

namespace kestrelix {

// The bytes of the regular file at `path`; nullopt when nothing is there.
// The open does not block, so a FIFO is refused instead of waiting for a
// writer. Fails with os_error(errno, number) when a call fails or the path
// names a directory (EISDIR), and with "not a regular file" for anything else.
Result<std::optional<std::string>> read_regular_file(const std::filesystem::path& path,
                                                     ErrnoNumber number);

// The step of a replacement that failed, for callers that name it in their
// errors: creating the temporary file, writing it (flushing to the disk
// included), or renaming it over the file.
enum class ReplaceStep : std::uint8_t { Create, Write, Rename };

struct ReplaceError {
  ReplaceStep step;
  Error error;  // os_error of the failed call

  // The error, said as "create TEMP: ..." or "write TEMP: ...", and for the
  // rename as `rename_context`.
  Error wrap(const std::string& temp, std::string rename_context) &&;
};

// Makes the file at `path` hold `text`: writes `temp` (created with `mode`,
// before the umask), flushes it to the disk and renames it over `path`, so
// that a reader, or the file after a crash, has the old text or the new,
// never a part of either. Calls a signal interrupts are made again.
Result<void, ReplaceError> replace_file(const std::filesystem::path& path,
                                        const std::filesystem::path& temp, std::string_view text,
                                        mode_t mode);

}  // namespace kestrelix
