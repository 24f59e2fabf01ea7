// Reading a small file whole: the configuration and the cursor. The open does
// not block, so a FIFO is refused instead of waiting for a writer, and
// anything but a regular file is refused.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "kestrelix/error.h"

namespace kestrelix {

// The bytes of the regular file at `path`; nullopt when nothing is there.
// Fails with os_error(errno, number) when a call fails or the path names a
// directory (EISDIR), and with "not a regular file" for anything else.
Result<std::optional<std::string>> read_regular_file(const std::filesystem::path& path,
                                                     ErrnoNumber number);

}  // namespace kestrelix
