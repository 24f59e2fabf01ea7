// The cursor file: the firehose sequence number to resume from, kept across
// reconnects and restarts as one signed decimal number and a line feed. A write
// goes through a temporary file in the same directory, an fsync and a rename,
// so a reader (or the next start after a crash) sees the old or the new
// complete number, never a part of one. The store keeps no state: every call
// works on the path it is given, and only the upstream task calls it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "kestrelix/error.h"

namespace kestrelix::upstream {

class CursorStore {
 public:
  // The stored cursor, or nullopt when the file is missing, empty or only
  // white space. Lenient: any surrounding Unicode white space and one leading
  // "+" or "-" are accepted. Fails, with the system's or the parser's own
  // text, when the file cannot be read (no permission, not a regular file),
  // is not valid UTF-8, or does not hold exactly one signed 64-bit number.
  static Result<std::optional<std::int64_t>> load(const std::filesystem::path& cursor_path);

  // The cursor held by the text of a cursor file, by the rules of `load`.
  static Result<std::optional<std::int64_t>> parse(std::string_view text);

  // Replaces the file with the decimal form of `seq` and a line feed,
  // creating missing directories first. Blocks for the write, the fsync and
  // the rename. On failure the existing file is untouched (a temporary file
  // may remain; the next store reuses it) and the error is the system's text.
  static Result<void> store(const std::filesystem::path& cursor_path, std::int64_t seq);

  // Where `store` writes before the rename: the cursor path with the
  // extension of its file name replaced by "cursor.tmp", or ".cursor.tmp"
  // appended when the name has no extension. A leading "." does not start an
  // extension, and ".." has none.
  static std::filesystem::path temp_path(const std::filesystem::path& cursor_path);
};

}  // namespace kestrelix::upstream
