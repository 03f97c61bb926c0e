#pragma once
// Low-level file-system I/O, written once for every module: a file descriptor
// that closes itself, whole writes and reads, mkdir -p and path joining. Each
// fails with the bare operating-system error; callers add their own context.

#include <unistd.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "error.hpp"

namespace pondrik {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Writes all of `data`, retrying after a signal and going on after a short
// write. A write that takes nothing fails with "failed to write whole buffer".
// `written`, when given, is how much reached the descriptor, failure or not.
Result<void> write_all(int fd, std::string_view data, std::size_t* written = nullptr);

// Everything left to read on `fd`. On a descriptor opened with O_NONBLOCK, a
// read that would block ends the content, so an empty FIFO reads as empty
// instead of hanging.
Result<std::string> read_all(int fd);

// mkdir -p with 0777 before the umask. A directory already there is fine; a
// file in its place is a failure.
Result<void> create_directories(const std::string& path);

bool is_directory(const std::string& path);

// `dir` joined with `name`; an empty `dir` leaves `name` as it is.
std::string join_path(std::string_view dir, std::string_view name);

}  // namespace pondrik
