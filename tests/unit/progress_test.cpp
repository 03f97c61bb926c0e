/*
 * Checks the text of the progress line for given widths, then that a Progress writing to a pipe
 * stays silent. The second test reads the pipe back, so Progress must be gone and the write end
 * closed first.
 */
#include "progress.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace pondrik {
namespace {

using namespace std::chrono_literals;

TEST(Progress, StatusLineNamesTheRunningStepsWithinTheWidth) {
  struct Case {
    std::chrono::nanoseconds elapsed;
    std::vector<std::string> running;
    std::size_t width;
    std::string line;
  } cases[] = {
      {3240ms, {"ty check", "mypy"}, 80, "pondrik: 3.2s  running: ty check, mypy"},
      {500ms, {}, 80, "pondrik: 0.5s"},
      {61s, {"a"}, 80, "pondrik: 61.0s  running: a"},
      // Never into the last column; the cut is marked.
      {1s, {"ty check"}, 27, "pondrik: 1.0s  running: t\xE2\x80\xA6"},
      {1s, {"ty check"}, 33, "pondrik: 1.0s  running: ty check"},
      {1s, {"ty check"}, 1, ""},
      // Names are cut between characters, never inside one, and shown as text.
      {1s, {"\xC3\xA9\xC3\xA9\xC3\xA9"}, 27, "pondrik: 1.0s  running: \xC3\xA9\xE2\x80\xA6"},
      {1s, {"a\xFF"}, 80, "pondrik: 1.0s  running: a\xEF\xBF\xBD"},
  };
  // The line stops one column short of the width: width 27 leaves 26, which is 24 for the prefix,
  // one letter and the ellipsis, while at 33 all 32 columns fit.
  for (const auto& c : cases) {
    EXPECT_EQ(status_line(c.elapsed, c.running, c.width), c.line) << c.width;
  }
}

TEST(Progress, SilentWhenTheStreamIsNotATerminal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    // Starting ten seconds in the past rules out a short run as the reason for silence.
    Progress progress(std::chrono::steady_clock::now() - 10s, fds[1]);
    progress.step_started("slow");
    std::this_thread::sleep_for(150ms);
    progress.step_finished("slow");
  }
  EXPECT_FALSE(wants_colour(fds[1]));
  ::close(fds[1]);
  char buf[64];
  // Zero means end of file with nothing written; with a write end still open, this read would
  // block.
  EXPECT_EQ(::read(fds[0], buf, sizeof buf), 0);
  ::close(fds[0]);
}

}  // namespace
}  // namespace pondrik
