#pragma once
// The one buffered writer over standard output. Regular output collects in an
// 8 KiB buffer so a run that prints one verdict line makes one write.

#include <string>
#include <string_view>

#include "error.hpp"

namespace pondrik {

class Output {
 public:
  static constexpr std::size_t CAPACITY = 8192;

  explicit Output(int fd = 1) : fd_(fd) { buffer_.reserve(CAPACITY); }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Buffers `text`, writing out first when it would not fit. Fails with the bare
  // operating-system error; callers add their own context.
  Result<void> write(std::string_view text);
  // Writes out everything buffered. A failed write keeps what was not written.
  Result<void> flush();
  // Best effort: pass on what is buffered, ignoring any failure.
  void flush_quietly();

  // Everything handed to write() so far that has not reached the descriptor.
  std::string_view pending() const { return buffer_; }

 private:
  int fd_;
  std::string buffer_;
};

// Whether the user asked for no colour anywhere: NO_COLOR set to a real value,
// text that is not empty. Bytes that are not UTF-8 are no value anyone set.
bool no_colour_requested();

// Writes all of `text` to standard error, ignoring failures: there is nowhere
// left to report them.
void write_stderr(std::string_view text);

}  // namespace pondrik
