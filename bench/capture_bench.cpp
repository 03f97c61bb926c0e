// Capture throughput of run_step against `cat` through a pipe, the kill's lateness
// past a timeout, and how often the supervisor wakes while it waits. Side by side
// in one run: the machine is shared, so only the ratios mean much.
//
// Built and run by bench/capture.sh.

#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "process.hpp"
#include "step_runner.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using pondrik::Step;

namespace {

constexpr std::size_t TOTAL = 200u * 1024 * 1024;
constexpr int ROUNDS = 5;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void write_tool(const fs::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(p, fs::perms::owner_all);
}

// Lines of the kind a linter prints, 200 MB of them.
void write_output_file(const fs::path& p) {
  std::ofstream out(p, std::ios::binary);
  std::string block;
  for (int i = 0; block.size() < (1 << 20); ++i) {
    block += fmt::format("src/pkg/module_{}.py:{}:{}: E501 Line too long ({} > 88)\n", i % 97,
                         i % 1000, i % 80, 89 + i % 40);
  }
  for (std::size_t written = 0; written < TOTAL; written += block.size()) {
    out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), TOTAL - written)));
  }
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The reference: the same bytes drained by `cat` from a pipe and thrown away.
double time_cat_through_pipe(const fs::path& data) {
  pondrik::SpawnRequest request;
  request.program = "/bin/sh";
  request.argv = {"sh", "-c", fmt::format("cat '{}' | cat > /dev/null", data.string())};
  const auto start = Clock::now();
  // Nothing reaches the pipes: waiting for the end is all the supervision does.
  auto run = pondrik::run_captured(request);
  if (!run) throw std::runtime_error(run.error().render());
  return seconds_since(start);
}

long context_switches() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/pondrik-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;
  fs::create_directories(root / ".venv/bin");
  const fs::path data = root / "output.txt";
  write_output_file(data);
  write_tool(root / ".venv/bin/loud", fmt::format("exec cat '{}'", data.string()));
  write_tool(root / ".venv/bin/slow", "exec sleep 10");
  write_tool(root / ".venv/bin/nap", "exec sleep 1");
  pondrik::ToolEnv env{(root / ".venv/bin").string() + ":/usr/bin:/bin", std::nullopt, false};

  Step loud{"loud", {"loud"}, false, std::nullopt, std::nullopt, {}};
  std::vector<double> cat_times, step_times;
  (void)time_cat_through_pipe(data);  // warm the page cache
  for (int i = 0; i < ROUNDS; ++i) {
    cat_times.push_back(time_cat_through_pipe(data));
    const auto outcome = pondrik::run_step(root.string(), loud, {}, env, pondrik::Phase::Check);
    if (outcome.exit != 0 || outcome.output.size() != TOTAL) {
      fmt::print(stderr, "capture failed: exit {}, {} bytes\n", outcome.exit,
                 outcome.output.size());
      return 1;
    }
    step_times.push_back(std::chrono::duration<double>(outcome.elapsed).count());
  }
  const double mb = static_cast<double>(TOTAL) / (1024 * 1024);
  fmt::print("capture of {:.0f} MB, median of {} rounds\n", mb, ROUNDS);
  fmt::print("  cat through a pipe  {:7.3f} s  {:7.0f} MB/s\n", median(cat_times),
             mb / median(cat_times));
  fmt::print("  run_step            {:7.3f} s  {:7.0f} MB/s\n", median(step_times),
             mb / median(step_times));
  fmt::print("  ratio run_step/cat  {:7.2f}\n", median(step_times) / median(cat_times));

  Step slow{"slow", {"slow"}, false, std::chrono::seconds(1), std::nullopt, {}};
  std::vector<double> late;
  for (int i = 0; i < ROUNDS; ++i) {
    const auto outcome = pondrik::run_step(root.string(), slow, {}, env, pondrik::Phase::Check);
    late.push_back(std::chrono::duration<double, std::milli>(outcome.elapsed).count() - 1000.0);
  }
  fmt::print("kill after a 1 s timeout: median {:.1f} ms late, worst {:.1f} ms\n", median(late),
             *std::max_element(late.begin(), late.end()));

  // Waiting on a tool that sleeps 1 s: a blocking wait wakes the caller a
  // handful of times, the 5 ms poll about two hundred.
  Step nap{"nap", {"nap"}, false, std::nullopt, std::nullopt, {}};
  long before = context_switches();
  (void)pondrik::run_step(root.string(), nap, {}, env, pondrik::Phase::Check);
  const long blocking = context_switches() - before;
  nap.timeout = std::chrono::seconds(60);
  before = context_switches();
  (void)pondrik::run_step(root.string(), nap, {}, env, pondrik::Phase::Check);
  const long polling = context_switches() - before;
  fmt::print("caller's context switches over a 1 s tool: {} without timeout, {} with\n", blocking,
             polling);

  fs::remove_all(root);
  return 0;
}
