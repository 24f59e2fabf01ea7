/*
 * Opens a path, confirms through the open descriptor that it names a regular file, then reads it
 * in chunks until end of file.
 */
#include "read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace kestrelix {

Result<std::optional<std::string>> read_regular_file(const std::filesystem::path& path,
                                                     ErrnoNumber number) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return os_error(errno, number);
  }
  // Stands before the checks so that each later return closes the descriptor. The returned error
  // takes errno first, before that close can change it.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_error(errno, number);
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR, number);
  if (!S_ISREG(st.st_mode)) return Error("not a regular file");
  std::string bytes;
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno, number);
    }
    // A short read is not the end of the file; only zero bytes are.
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace kestrelix
