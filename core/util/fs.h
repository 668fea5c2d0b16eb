// File-system helpers for the storage engine: whole-file reads, full writes, flushes and
// directory operations. Errors carry the operating system's text; a missing file is
// NotFound, anything else Internal, so callers only add the name of the failed step.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "model/error.h"

namespace nimb::fs {

// The OS description of errno value `err`, e.g. "No such file or directory (os error 2)".
std::string os_error_text(int err);
// NotFound for ENOENT, Internal otherwise, with the OS text as message.
NimbError os_error(int err);
// Prepends "<step> failed: " to an error, keeping its kind.
NimbError with_step(std::string_view step, NimbError e);

// True when path can be inspected (stat succeeds).
bool exists(const std::string& path);
Result<std::string> read_file(const std::string& path);
// Reads a file into a buffer with simdjson's padding (no copy before parsing).
Result<simdjson::padded_string> read_file_padded(const std::string& path);
// A file opened for reading at offsets, size taken when opened; threads may read it at once.
class ReadFile {
 public:
  static Result<ReadFile> open(const std::string& path);
  ReadFile(ReadFile&& other) noexcept
      : fd_(other.fd_), size_(other.size_), keep_(other.keep_), ending_(std::move(other.ending_)) {
    other.fd_ = -1;
  }
  ReadFile& operator=(ReadFile&&) = delete;
  ~ReadFile();

  uint64_t size() const { return size_; }
  // Reads exactly n bytes at offset, retrying short reads; a file that ends first is an error.
  Status read_at(uint64_t offset, char* buf, size_t n) const;
  // From now on the file reads as its first keep bytes followed by ending (the text it held
  // before an interrupted write after byte keep). Fails when the file is shorter than keep.
  Status end_with(uint64_t keep, std::string ending);

 private:
  ReadFile(int fd, uint64_t size) : fd_(fd), size_(size), keep_(size) {}
  int fd_;
  uint64_t size_;
  uint64_t keep_;  // bytes read from the file; the rest of size_ comes from ending_
  std::string ending_;
};

// Writes all bytes, retrying interrupted and short writes.
Status write_all(int fd, std::string_view data);
// data followed by a line feed, gathered into as few writes as the kernel allows.
Status write_all_with_newline(int fd, std::string_view data);
// Creates a directory and its missing parents.
Status create_dirs(const std::string& path);
// Opens the directory and flushes it so that renames inside it are durable.
Status sync_dir(const std::string& path);
// Removes a file; a missing file is not an error when missing_ok.
Status remove_file(const std::string& path, bool missing_ok);

std::string join(const std::string& dir, std::string_view name);

}  // namespace nimb::fs
