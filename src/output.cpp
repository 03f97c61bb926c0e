#include "output.hpp"

#include <unistd.h>
#include <cerrno>

namespace pondrik {

Result<void> Output::write_all(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) return fail("failed to write whole buffer");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> Output::write(std::string_view text) {
  if (buffer_.size() + text.size() > CAPACITY) {
    if (auto r = flush(); !r) return r;
  }
  if (text.size() >= CAPACITY) return write_all(text);
  buffer_.append(text);
  return {};
}

Result<void> Output::flush() {
  std::string_view data = buffer_;
  std::size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = ::write(fd_, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      buffer_.erase(0, written);
      return fail(os_error(err));
    }
    if (n == 0) {
      buffer_.erase(0, written);
      return fail("failed to write whole buffer");
    }
    written += static_cast<std::size_t>(n);
  }
  buffer_.clear();
  return {};
}

void Output::flush_quietly() {
  (void)flush();
}

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(2, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace pondrik
