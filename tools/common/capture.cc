/*
 * Opens a capture by mapping the whole file and splitting it into message views, and writes one as
 * length-prefixed records through a stdio stream. Both classes own a raw resource and move by
 * leaving null behind, so exactly one object unmaps or closes it. A moved-from writer must not be
 * used for append or flush, which need an open stream.
 */
#include "common/capture.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

namespace kestrelix::tools {

Result<CaptureFile> CaptureFile::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error("open " + path.string() + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return Error("open " + path.string() + ": " + std::strerror(err));
  }
  CaptureFile file;
  file.map_size_ = static_cast<std::size_t>(st.st_size);
  // mmap rejects a zero length, so an empty file keeps a null map and is split as an empty range.
  if (file.map_size_ > 0) {
    void* map = ::mmap(nullptr, file.map_size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) {
      const int err = errno;
      ::close(fd);
      return Error("open " + path.string() + ": " + std::strerror(err));
    }
    file.map_ = map;
  }
  ::close(fd);
  // The mapping outlives the closed descriptor. From here on, an early return leaves the unmapping
  // to the destructor of `file`.
  const Bytes data(static_cast<const std::uint8_t*>(file.map_), file.map_size_);
  Result<std::vector<Bytes>> messages = split_capture(data);
  if (!messages) return Error(path.string() + ": " + messages.error().message());
  file.messages_ = std::move(*messages);
  return file;
}

CaptureFile::CaptureFile(CaptureFile&& other) noexcept
    : map_(std::exchange(other.map_, nullptr)),
      map_size_(std::exchange(other.map_size_, 0)),
      messages_(std::move(other.messages_)) {}

CaptureFile& CaptureFile::operator=(CaptureFile&& other) noexcept {
  if (this != &other) {
    // Without the self check above, this would unmap the very pages about to be taken over.
    if (map_) ::munmap(map_, map_size_);
    map_ = std::exchange(other.map_, nullptr);
    map_size_ = std::exchange(other.map_size_, 0);
    messages_ = std::move(other.messages_);
  }
  return *this;
}

CaptureFile::~CaptureFile() {
  if (map_) ::munmap(map_, map_size_);
}

Result<CaptureWriter> CaptureWriter::create(const std::filesystem::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "wbe");
  if (!file) return Error("create " + path.string() + ": " + std::strerror(errno));
  return CaptureWriter(file, path.string());
}

CaptureWriter::CaptureWriter(CaptureWriter&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)), path_(std::move(other.path_)) {}

CaptureWriter& CaptureWriter::operator=(CaptureWriter&& other) noexcept {
  if (this != &other) {
    if (file_) std::fclose(file_);
    file_ = std::exchange(other.file_, nullptr);
    path_ = std::move(other.path_);
  }
  return *this;
}

CaptureWriter::~CaptureWriter() {
  // fclose writes what is still buffered, but a failure here goes unreported; call flush() first
  // to learn of it.
  if (file_) std::fclose(file_);
}

// Reads errno, so it must be called right after the failing stdio call.
Result<void> CaptureWriter::fail_io() {
  return Error("write " + path_ + ": " + std::strerror(errno));
}

Result<void> CaptureWriter::append(Bytes message) {
  if (message.size() > std::numeric_limits<std::uint32_t>::max()) {
    return Error("message of " + std::to_string(message.size()) +
                 " bytes does not fit a capture record");
  }
  std::vector<std::uint8_t> length;
  append_u32_le(length, static_cast<std::uint32_t>(message.size()));
  // A 3-byte message becomes 03 00 00 00 and then its bytes. A failure between the two writes can
  // leave a partial record.
  if (std::fwrite(length.data(), 1, length.size(), file_) != length.size()) return fail_io();
  if (std::fwrite(message.data(), 1, message.size(), file_) != message.size()) return fail_io();
  return {};
}

Result<void> CaptureWriter::flush() {
  if (std::fflush(file_) != 0) return fail_io();
  return {};
}

}  // namespace kestrelix::tools
