// Capture files (the format: kestrelix/capture.h). Reading maps the file read-only, so several
// clients can replay one large capture without copies; the file must not be
// truncated while it is mapped.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "kestrelix/bytes.h"
#include "kestrelix/capture.h"
#include "kestrelix/error.h"

namespace kestrelix::tools {

// A capture file mapped read-only.
class CaptureFile {
 public:
  // Fails with "open {path}: {reason}" or, for a malformed file,
  // "{path}: {split_capture message}".
  static Result<CaptureFile> open(const std::filesystem::path& path);

  CaptureFile(CaptureFile&& other) noexcept;
  CaptureFile& operator=(CaptureFile&& other) noexcept;
  CaptureFile(const CaptureFile&) = delete;
  CaptureFile& operator=(const CaptureFile&) = delete;
  ~CaptureFile();

  // The messages, in file order; valid while this object lives.
  std::span<const Bytes> messages() const { return messages_; }

 private:
  CaptureFile() = default;
  void* map_ = nullptr;
  std::size_t map_size_ = 0;
  std::vector<Bytes> messages_;
};

// Writes records to a new capture file (an existing file is replaced).
class CaptureWriter {
 public:
  // Fails with "create {path}: {reason}".
  static Result<CaptureWriter> create(const std::filesystem::path& path);

  CaptureWriter(CaptureWriter&& other) noexcept;
  CaptureWriter& operator=(CaptureWriter&& other) noexcept;
  CaptureWriter(const CaptureWriter&) = delete;
  CaptureWriter& operator=(const CaptureWriter&) = delete;
  ~CaptureWriter();

  // Appends one record. Fails with "write {path}: {reason}", or for a message
  // of 4 GiB or more "message of {n} bytes does not fit a capture record".
  Result<void> append(Bytes message);
  // Hands buffered records to the operating system.
  Result<void> flush();

 private:
  CaptureWriter(std::FILE* file, std::string path) : file_(file), path_(std::move(path)) {}
  Result<void> fail_io();
  std::FILE* file_ = nullptr;
  std::string path_;
};

}  // namespace kestrelix::tools
