// POSIX implementations of the storage engine's file-system helpers.
#include "util/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace nimb::fs {

// Builds the message from strerror's text plus the numeric value, so the message stays readable
// even where strerror's wording differs.
std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

NimbError os_error(int err) {
  return {err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kInternal, os_error_text(err)};
}

NimbError with_step(std::string_view step, NimbError e) {
  e.message = std::string(step) + " failed: " + e.message;
  return e;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

namespace {

// Reads the whole file into buffer of `extra` spare bytes beyond its size.
template <typename Alloc>
Status read_into(const std::string& path, Alloc alloc) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return os_error(err);
  }
  // The size is taken once, at the fstat; bytes appended after it are not read, and a file that
  // shrinks ends the loop early through the zero-byte read.
  size_t size = static_cast<size_t>(st.st_size);
  char* buf = alloc(size);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, buf + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return os_error(err);
    }
    if (n == 0) break;  // the file shrank while we read it
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  // Trims the buffer to the bytes actually read. This only changes anything when the file shrank
  // between the fstat and the end of the reads.
  alloc.resize(done);
  return Status::OK();
}

struct StringAlloc {
  std::string* out;
  // Sizes the string to exactly n bytes and hands back its storage, so the reads land directly in
  // the result.
  char* operator()(size_t n) {
    out->resize(n);
    return out->data();
  }
  void resize(size_t n) { out->resize(n); }
};

struct PaddedAlloc {
  simdjson::padded_string* out;
  char* operator()(size_t n) {
    *out = simdjson::padded_string(n);
    return out->data();
  }
  void resize(size_t n) {
    // Only a shrunken file reaches this: the smaller padded buffer is built from the bytes already
    // read and then replaces the old one.
    if (n != out->size()) *out = simdjson::padded_string(out->data(), n);
  }
};

}  // namespace

Result<std::string> read_file(const std::string& path) {
  std::string out;
  NIMB_RETURN_IF_ERROR(read_into(path, StringAlloc{&out}));
  return out;
}

Result<simdjson::padded_string> read_file_padded(const std::string& path) {
  simdjson::padded_string out;
  NIMB_RETURN_IF_ERROR(read_into(path, PaddedAlloc{&out}));
  return out;
}

Result<ReadFile> ReadFile::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  // The ReadFile owns the descriptor from here on, so its destructor closes fd on the fstat
  // failure path just below.
  ReadFile file(fd, 0);
  struct stat st;
  if (::fstat(fd, &st) != 0) return os_error(errno);
  file.size_ = static_cast<uint64_t>(st.st_size);
  // With keep_ equal to size_, every byte comes from the file until end_with is called.
  file.keep_ = file.size_;
  return file;
}

Status ReadFile::end_with(uint64_t keep, std::string ending) {
  // keep is checked against keep_, not against the size on disk. After an earlier end_with, a
  // later one can therefore only cut shorter.
  if (keep > keep_) {
    return NimbError::internal("file has " + std::to_string(keep_) + " bytes, expected at least " +
                               std::to_string(keep));
  }
  keep_ = keep;
  // Example: for a 100-byte file, end_with(90, "abc") makes the file read as 93 bytes, with bytes
  // 90..92 taken from "abc".
  size_ = keep + ending.size();
  ending_ = std::move(ending);
  return Status::OK();
}

ReadFile::~ReadFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status ReadFile::read_at(uint64_t offset, char* buf, size_t n) const {
  // Example, with keep_ 90 and size_ 93: reading offset 88, n 4 gives from 90. Two bytes of
  // ending_ are copied into buf+2, then n becomes 2 and pread fetches bytes 88..89.
  if (offset + n > keep_) {
    if (offset + n > size_) {
      return NimbError::internal("file ended before byte " + std::to_string(offset + n));
    }
    const uint64_t from = std::max(offset, keep_);
    std::memcpy(buf + (from - offset), ending_.data() + (from - keep_), offset + n - from);
    n = static_cast<size_t>(from - offset);
  }
  while (n > 0) {
    ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return os_error(errno);
    // offset + n stays equal to the requested end across iterations, so this message names the
    // same byte as the one above.
    if (got == 0) {
      return NimbError::internal("file ended before byte " + std::to_string(offset + n));
    }
    buf += got;
    offset += static_cast<uint64_t>(got);
    n -= static_cast<size_t>(got);
  }
  return Status::OK();
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(errno);
    // A short write just advances past the bytes written; the next write carries the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status::OK();
}

Status write_all_with_newline(int fd, std::string_view data) {
  static const char kNewline = '\n';
  size_t done = 0;
  const size_t total = data.size() + 1;
  // Example with 10 data bytes: if writev takes 6, the next call sends the last 4 plus the line
  // feed. If it takes exactly 10, only the line feed is left and it goes out alone.
  while (done < total) {
    iovec parts[2];
    int count = 0;
    if (done < data.size()) {
      parts[count++] = {const_cast<char*>(data.data() + done), data.size() - done};
      parts[count++] = {const_cast<char*>(&kNewline), 1};
    } else {
      parts[count++] = {const_cast<char*>(&kNewline), 1};
    }
    ssize_t n = ::writev(fd, parts, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(errno);
    done += static_cast<size_t>(n);
  }
  return Status::OK();
}

Status create_dirs(const std::string& path) {
  std::error_code ec;
  // The error_code overload reports failure without throwing. A path that already exists as a
  // directory is not an error.
  std::filesystem::create_directories(path, ec);
  if (ec) return NimbError::internal(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  return Status::OK();
}

Status sync_dir(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  int rc = ::fsync(fd);
  // errno is saved before close, which could overwrite it.
  int err = errno;
  ::close(fd);
  if (rc != 0) return os_error(err);
  return Status::OK();
}

Status remove_file(const std::string& path, bool missing_ok) {
  if (::unlink(path.c_str()) == 0) return Status::OK();
  if (missing_ok && errno == ENOENT) return Status::OK();
  return os_error(errno);
}

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  // An empty dir yields the name alone, and a trailing slash is not doubled: join("a/", "b") is
  // "a/b".
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out += name;
  return out;
}

}  // namespace nimb::fs
