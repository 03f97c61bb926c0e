#include "timing_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "files.hpp"
#include "output.hpp"
#include "text.hpp"

namespace pondrik {
namespace {

// UTF-8 check of a whole file; ASCII, the common case, is skipped 32 bytes at
// a time.
bool valid_utf8_text(std::string_view text) {
  constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    if (end - p >= 32) {
      std::uint64_t words[4];
      std::memcpy(words, p, 32);
      if (((words[0] | words[1] | words[2] | words[3]) & HIGH_BITS) == 0) {
        p += 32;
        continue;
      }
    }
    if (static_cast<unsigned char>(*p) < 0x80) {
      ++p;
      continue;
    }
    // A run of non-ASCII bytes holds whole sequences or is invalid either way.
    const char* run_end = p;
    while (run_end < end && static_cast<unsigned char>(*run_end) >= 0x80) ++run_end;
    if (!is_valid_utf8(std::string_view(p, static_cast<std::size_t>(run_end - p)))) return false;
    p = run_end;
  }
  return true;
}

}  // namespace

Result<void> append_log_line(const std::string& path, std::string_view line) {
  const std::string dir = parent_directory(path);
  if (auto r = create_directories(dir); !r) {
    return fail(std::move(r.error()).context(fmt::format("cannot create {}", display_path(dir))));
  }
  // Without blocking, and refused unless a regular file: a FIFO where the log
  // should be would hang the commit after its checks passed. Read-write, so
  // the last byte can be looked at before appending.
  Fd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666));
  if (!fd.valid()) return fail(os_error(fmt::format("cannot open {}", display_path(path)), errno));
  const std::string cannot_write = fmt::format("cannot write to {}", display_path(path));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(os_error(cannot_write, errno));
  if (!S_ISREG(st.st_mode)) return fail(Error{cannot_write, {"not a regular file"}});
  // A full disk can leave a torn row without its line feed; a row glued onto
  // it would be lost with it, so a row always starts on a line of its own.
  std::string separated;
  if (st.st_size > 0) {
    char last = '\n';
    if (::pread(fd.get(), &last, 1, st.st_size - 1) == 1 && last != '\n') {
      separated.reserve(line.size() + 1);
      separated += '\n';
      separated += line;
      line = separated;
    }
  }
  // One request for the whole line: O_APPEND places it at the end in one piece.
  if (auto r = write_all(fd.get(), line); !r) {
    return fail(std::move(r.error()).context(cannot_write));
  }
  return {};
}

void append_run_record(const std::string& path, const RunRecord& record) {
  const auto line = format_run_record(record);
  const auto written = line ? append_log_line(path, *line) : fail(line.error());
  if (!written) {
    write_stderr(
        fmt::format("pondrik: could not write the timing log: {}\n", written.error().render()));
    return;
  }
  spdlog::debug("appended a row to the timing log");
}

Result<void> read_log_lines(const std::string& path,
                            const std::function<void(std::string_view)>& visit, std::size_t chunk) {
  const auto cannot_read = [&](Error cause) {
    return fail(std::move(cause).context(fmt::format("cannot read {}", display_path(path))));
  };
  // Without blocking, and checked before reading: a FIFO or a device where
  // the log should be must not hang stats or feed it forever.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    if (errno == ENOENT) return {};
    return cannot_read(os_error(errno));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return cannot_read(os_error(errno));
  if (S_ISDIR(st.st_mode)) return cannot_read(os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return cannot_read(Error{"not a regular file", {}});
  // Whole lines are handed on as soon as they are in; the unfinished last one
  // moves to the front and the buffer grows only for a line longer than it.
  std::size_t capacity = std::max<std::size_t>(chunk, 1);
  auto buffer = std::make_unique_for_overwrite<char[]>(capacity);
  std::size_t pending = 0;
  const auto hand_on = [&](std::string_view lines) -> bool {
    // A line feed never sits inside a UTF-8 sequence, so pieces that end at
    // one check exactly as the whole file would.
    if (!valid_utf8_text(lines)) return false;
    for_each_log_line(lines, visit);
    return true;
  };
  // Published wording, kept word for word like every message text.
  const Error not_utf8{"stream did not contain valid UTF-8", {}};
  for (;;) {
    if (pending == capacity) {
      auto bigger = std::make_unique_for_overwrite<char[]>(capacity * 2);
      std::memcpy(bigger.get(), buffer.get(), pending);
      buffer = std::move(bigger);
      capacity *= 2;
    }
    const ssize_t n = ::read(fd.get(), buffer.get() + pending, capacity - pending);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return cannot_read(os_error(errno));
    if (n == 0) break;
    const std::size_t filled = pending + static_cast<std::size_t>(n);
    const std::string_view text(buffer.get(), filled);
    const std::size_t last_newline = text.rfind('\n');
    if (last_newline == std::string_view::npos) {
      pending = filled;
      continue;
    }
    if (!hand_on(text.substr(0, last_newline + 1))) return cannot_read(not_utf8);
    pending = filled - last_newline - 1;
    std::memmove(buffer.get(), buffer.get() + last_newline + 1, pending);
  }
  if (!hand_on(std::string_view(buffer.get(), pending))) return cannot_read(not_utf8);
  return {};
}

}  // namespace pondrik
