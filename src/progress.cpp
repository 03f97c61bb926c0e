#include "progress.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "files.hpp"
#include "output.hpp"
#include "text.hpp"

namespace pondrik {
namespace {

// Carriage return, then erase to the end of the line.
constexpr std::string_view ERASE = "\r\x1b[K";

std::size_t columns(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

}  // namespace

std::string status_line(std::chrono::nanoseconds elapsed, const std::vector<std::string>& running,
                        std::size_t width) {
  std::string line =
      fmt::format("pondrik: {:.1f}s", std::chrono::duration<double>(elapsed).count());
  for (std::size_t i = 0; i < running.size(); ++i) {
    line += i == 0 ? "  running: " : ", ";
    line += utf8_lossy(running[i]);
  }
  // The last column stays free: writing into it wraps on some terminals.
  const std::size_t room = width > 1 ? width - 1 : 0;
  if (scalar_count(line) <= room) return line;
  std::string cut;
  std::size_t pos = 0;
  for (std::size_t n = 0; n + 1 < room; ++n) {
    const std::size_t begin = pos;
    next_scalar(line, pos);
    cut.append(line, begin, pos - begin);
  }
  if (room > 0) cut += "\xE2\x80\xA6";  // an ellipsis
  return cut;
}

bool is_capable_terminal(int fd) {
  if (::isatty(fd) != 1) return false;
  const char* term = std::getenv("TERM");
  return !(term && std::string_view(term) == "dumb");
}

bool wants_colour(int fd) {
  return !no_colour_requested() && is_capable_terminal(fd);
}

Progress::Progress(std::chrono::steady_clock::time_point started, int fd)
    : started_(started), fd_(fd) {
  // With debug logging on, the log lines share the stream and would be torn.
  if (!is_capable_terminal(fd) || spdlog::should_log(spdlog::level::debug)) return;
  drawer_ = std::thread([this] { draw_until_stopped(); });
}

Progress::~Progress() {
  stop();
}

void Progress::step_started(std::string_view name) {
  std::lock_guard lock(mutex_);
  running_.emplace_back(name);
}

void Progress::step_finished(std::string_view name) {
  std::lock_guard lock(mutex_);
  const auto it = std::find(running_.begin(), running_.end(), name);
  if (it != running_.end()) running_.erase(it);
}

void Progress::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (!drawer_.joinable()) return;
  drawer_.join();
  if (drawn_) (void)write_all(fd_, ERASE);
}

void Progress::draw_until_stopped() {
  std::unique_lock lock(mutex_);
  auto next = started_ + FIRST_DRAW;
  while (!wake_.wait_until(lock, next, [this] { return stopping_; })) {
    const auto now = std::chrono::steady_clock::now();
    const std::string line =
        fmt::format("{}{}", ERASE, status_line(now - started_, running_, columns(fd_)));
    // Written without the lock, so that a stalled terminal never holds up the
    // steps reporting their end.
    lock.unlock();
    (void)write_all(fd_, line);
    lock.lock();
    drawn_ = true;
    next = now + REDRAW;
  }
}

}  // namespace pondrik
