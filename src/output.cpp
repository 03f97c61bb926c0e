/*
 * Small writes collect in the buffer; large ones go straight to write_all, in order.
 */
#include "output.hpp"

#include <cstdlib>

#include "files.hpp"
#include "text.hpp"

namespace pondrik {

Result<void> Output::write(std::string_view text) {
  if (buffer_.size() + text.size() > CAPACITY) {
    if (auto r = flush(); !r) return r;
  }
  // Nothing is pending here: one buffered byte plus 8192 exceeds CAPACITY, so the flush above ran.
  if (text.size() >= CAPACITY) return write_all(fd_, text);
  buffer_.append(text);
  return {};
}

Result<void> Output::flush() {
  std::size_t written = 0;
  auto r = write_all(fd_, buffer_, &written);
  // Drops just the written prefix, so a retry after failure repeats nothing.
  buffer_.erase(0, written);
  return r;
}

void Output::flush_quietly() {
  (void)flush();
}

bool no_colour_requested() {
  const char* value = std::getenv("NO_COLOR");
  return value && *value && is_valid_utf8(value);
}

void write_stderr(std::string_view text) {
  (void)write_all(2, text);
}

}  // namespace pondrik
