// The process module: executable search on a given PATH, what spawn refuses and
// gives its children, the batch split and the capture's bounds.

#include "process.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace pondrik {
namespace {

namespace fs = std::filesystem;

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.created());
    dir_ = tmp_.path();
  }
  void file(const std::string& rel, mode_t mode) {
    fs::create_directories(fs::path(dir_ / rel).parent_path());
    std::ofstream(dir_ / rel) << "#!/bin/sh\nexit 0\n";
    ::chmod((dir_ / rel).c_str(), mode);
  }
  std::string p(const std::string& rel) { return (dir_ / rel).string(); }
  TempDir tmp_{"pondrik-process"};
  fs::path dir_;
};

TEST_F(ProcessTest, SpawnRefusesAWordWithANul) {
  file("b/tool", 0755);
  SpawnRequest request;
  request.program = p("b/tool");
  request.argv = {"tool", std::string("a\0b", 3)};
  auto child = spawn(request);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().render(), "nul byte found in provided data");
}

SpawnRequest shell(const std::string& script) {
  SpawnRequest request;
  request.program = "/bin/sh";
  request.argv = {"sh", "-c", script};
  return request;
}

TEST(SplitIntoBatches, FillsEachBatchUpToTheRoomInOrder) {
  // Each argument costs its bytes, its NUL and its pointer: "ab" costs 3 + 8.
  const std::size_t two = 2 * (3 + sizeof(char*));
  const std::string huge(200 * 1024, 'h');  // longer than the kernel takes for one argument
  using Batches = std::vector<std::pair<std::size_t, std::size_t>>;
  struct Case {
    std::vector<std::string> args;
    std::size_t room;
    Batches batches;
  } cases[] = {
      {{}, 100, {}},
      {{"ab", "cd", "ef"}, 1000, {{0, 3}}},
      {{"ab", "cd", "ef", "gh", "ij"}, two, {{0, 2}, {2, 4}, {4, 5}}},
      {{"ab", "cd", "ef"}, two + 1, {{0, 2}, {2, 3}}},
      // Too big for any batch: alone, so it fails on its own.
      {{"ab", "cd"}, 1, {{0, 1}, {1, 2}}},
      {{"ab", huge, "cd"}, 1 << 30, {{0, 1}, {1, 2}, {2, 3}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_into_batches(c.args, c.room), c.batches) << c.args.size() << " " << c.room;
  }
}

TEST(ArgumentRoom, LeavesRoomForTheEnvironmentAndTheCommand) {
  SpawnRequest request = shell("exit 0");
  const std::size_t room = argument_room(request);
  EXPECT_GT(room, 0u);
  EXPECT_LT(room, static_cast<std::size_t>(::sysconf(_SC_ARG_MAX)));
  request.env.emplace_back("BIG", std::string(10000, 'x'));
  EXPECT_LE(argument_room(request), room - 10000);
}

TEST(RunSupervised, ALineLimitBoundsWhatTheCaptureKeeps) {
  Limits limits;
  limits.max_lines = 10;
  // 100 MB of short lines: ten are kept, all are counted.
  auto lines = run_supervised(shell("yes line | head -c 100000000"), limits);
  ASSERT_TRUE(lines);
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += "line\n";
  EXPECT_EQ(lines->out.bytes, ten);
  EXPECT_EQ(lines->out.newlines, 20000000u);
  EXPECT_EQ(lines->out.size, 100000000u);
  EXPECT_TRUE(lines->out.ends_in_newline);

  // One endless line is cut at a fixed size.
  auto endless = run_supervised(shell("head -c 40000000 /dev/zero | tr '\\0' x >&2"), limits);
  ASSERT_TRUE(endless);
  EXPECT_EQ(endless->err.bytes.size(), MAX_KEPT_BYTES);
  EXPECT_EQ(endless->err.newlines, 0u);
  EXPECT_EQ(endless->err.size, 40000000u);
  EXPECT_EQ(endless->out.size, 0u);
}

TEST(RunSupervised, WithoutALimitKeepsEverythingAndReportsTheStatus) {
  auto run = run_supervised(shell("printf 'a\\nb'; printf e >&2; exit 5"), {});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->ending, Supervised::Ending::Exited);
  EXPECT_EQ(decode_wait_status(run->status).code, 5);
  EXPECT_EQ(run->out.bytes, "a\nb");
  EXPECT_EQ(run->out.newlines, 1u);
  EXPECT_FALSE(run->out.ends_in_newline);
  EXPECT_EQ(run->err.bytes, "e");
}

TEST(Spawn, ChildStartsWithDefaultSignalsAndAnEmptyMask) {
  // What a hook's parent may have set up: ignored and blocked signals.
  struct sigaction ignore {
  }, old_int{}, old_pipe{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ignore, &old_int);
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  for (const bool own_group : {false, true}) {
    SpawnRequest request;
    request.program = "/bin/cat";
    request.argv = {"cat", "/proc/self/status"};
    request.own_group = own_group;
    auto run = run_captured(request);
    ASSERT_TRUE(run);
    EXPECT_NE(run->out.find("SigBlk:\t0000000000000000\n"), std::string::npos) << run->out;
    // Only the standard signals: the C library keeps 32 and 33 for itself and
    // will not let a program read or change them (the sanitizer runtime leaves
    // them ignored).
    const std::size_t at = run->out.find("SigIgn:\t");
    ASSERT_NE(at, std::string::npos) << run->out;
    const unsigned long long ignored = std::stoull(run->out.substr(at + 8, 16), nullptr, 16);
    EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << run->out;
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
}

TEST(Spawn, ADroppedChildIsKilledAndReaped) {
  pid_t pid;
  {
    auto child = spawn(shell("exec sleep 30"));
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  int status;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(Spawn, RefusesAGroupThatAStopCouldNotReach) {
  SpawnRequest request;
  request.program = "/bin/sleep";
  request.argv = {"sleep", "30"};
  request.own_group = true;
  std::vector<Child> running;
  for (std::size_t i = 0; i < MAX_RUNNING_GROUPS; ++i) {
    auto child = spawn(request);
    ASSERT_TRUE(child) << i << ": " << child.error().render();
    running.push_back(std::move(*child));
  }
  auto refused = spawn(request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().render(), "more than 256 tools running at once");
  // A child that is not in a group of its own needs no place on the list.
  request.own_group = false;
  EXPECT_TRUE(spawn(request));
  // Once one has gone, its place is free again.
  running.pop_back();
  request.own_group = true;
  EXPECT_TRUE(spawn(request));
}

TEST(Spawn, ReportsWhyTheProgramCouldNotStart) {
  SpawnRequest request;
  request.program = "/nonexistent/tool";
  request.argv = {"tool"};
  auto missing = spawn(request);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().render(), os_error_text(ENOENT));
}

}  // namespace
}  // namespace pondrik
