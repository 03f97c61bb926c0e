#pragma once
// The one status line a long run keeps on a terminal's standard error, so that a
// slow commit shows what it is waiting for; and whether that stream takes colour.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pondrik {

// "pondrik: 3.2s  running: ty check, mypy", cut to fit `width` columns so that
// it never wraps: a wrapped line could no longer be erased in place.
std::string status_line(std::chrono::nanoseconds elapsed, const std::vector<std::string>& running,
                        std::size_t width);

// Whether `fd` is a terminal that understands carriage return and erase-line.
bool is_capable_terminal(int fd);
// Whether text written to `fd` should be coloured: a capable terminal, and no
// request for no colour (see no_colour_requested).
bool wants_colour(int fd);

// Draws the status line from a thread of its own once the run has taken
// FIRST_DRAW, redrawing it every REDRAW until stop(). Silent when the stream is
// not a terminal (agents, CI, pipes) or when debug logging writes to it.
class Progress {
 public:
  static constexpr std::chrono::milliseconds FIRST_DRAW{500};
  static constexpr std::chrono::milliseconds REDRAW{100};

  explicit Progress(std::chrono::steady_clock::time_point started, int fd = 2);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Safe from any thread. Steps show in the order they started.
  void step_started(std::string_view name);
  void step_finished(std::string_view name);

  // Erases the line and stops drawing: once it returns, nothing more is written.
  void stop();

 private:
  void draw_until_stopped();

  std::chrono::steady_clock::time_point started_;
  int fd_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::string> running_;
  bool stopping_ = false;
  bool drawn_ = false;
  std::thread drawer_;
};

}  // namespace pondrik
