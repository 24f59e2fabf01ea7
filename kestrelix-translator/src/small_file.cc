/*
 * Reads a regular file whole into memory, and replaces one whole by way of a temporary file. A
 * replacement runs in a fixed order, create, write, flush, rename, and stops at the first step
 * that fails, returning that step with its error. A caller can turn the pair into one message
 * through wrap.
 */
#include "small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "fd.h"

namespace kestrelix {

Result<std::optional<std::string>> read_regular_file(const std::filesystem::path& path,
                                                     ErrnoNumber number) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::optional<std::string>();
    return os_error(errno, number);
  }
  struct stat st {};
  // Asks the open descriptor, not the path, so the answer is about the very file read below even
  // if the path is renamed meanwhile.
  if (::fstat(fd.get(), &st) != 0) return os_error(errno, number);
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR, number);
  if (!S_ISREG(st.st_mode)) return Error("not a regular file");
  std::string bytes;
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno, number);
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(bytes));
}

Error ReplaceError::wrap(const std::string& temp, std::string rename_context) && {
  switch (step) {
    case ReplaceStep::Create:
      return std::move(error).wrap("create " + temp);
    case ReplaceStep::Write:
      return std::move(error).wrap("write " + temp);
    case ReplaceStep::Rename:
      break;
  }
  return std::move(error).wrap(std::move(rename_context));
}

// `temp` must lie on the same filesystem as `path`, since rename cannot cross from one to another.
// A failure after the create leaves `temp` behind, and the next call truncates it.
Result<void, ReplaceError> replace_file(const std::filesystem::path& path,
                                        const std::filesystem::path& temp, std::string_view text,
                                        mode_t mode) {
  const auto failed = [](ReplaceStep step) { return ReplaceError{step, os_error(errno)}; };
  {
    // A close failure after a successful fsync loses nothing.
    const Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd.valid()) return failed(ReplaceStep::Create);
    while (!text.empty()) {
      const ssize_t n = ::write(fd.get(), text.data(), text.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return failed(ReplaceStep::Write);
      }
      // A write may take only a part: of 10 bytes, 4 written leave 6 for the next round.
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    // Has to come before the rename, or a crash could leave `path` naming a file whose bytes never
    // reached the disk.
    while (::fsync(fd.get()) != 0) {
      if (errno != EINTR) return failed(ReplaceStep::Write);
    }
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) return failed(ReplaceStep::Rename);
  return {};
}

}  // namespace kestrelix
