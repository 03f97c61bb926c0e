// A small coverage-guided mutation fuzzer. The code under test is compiled with
// g++'s -fsanitize-coverage=trace-pc, which calls __sanitizer_cov_trace_pc at
// every basic block; this file (compiled without it) turns those calls into an
// edge map, keeps every input that reaches a new edge or a new hit count, and
// mutates the kept inputs. A sanitizer report, an abort or a hang writes the
// input to crash-<hash> (or timeout-<hash>) in the working directory.
//
//   fuzz_TARGET [-seconds=N] [-max_len=N] [-timeout=CPU_SECONDS] CORPUS [SEEDS...]
//   fuzz_TARGET FILE...            replays each file once, for regressions
//
// New inputs go to CORPUS; SEEDS are only read. The last line printed is the
// run's figures: executions, seconds, corpus size and edges seen.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <sanitizer/common_interface_defs.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "fuzz.hpp"

namespace {

constexpr std::size_t MAP_SIZE = 1 << 16;
std::array<std::uint8_t, MAP_SIZE> edges;  // hit counts of this execution
std::uintptr_t previous_block = 0;

// The input being run, for the crash handlers.
const std::uint8_t* current_data = nullptr;
std::size_t current_size = 0;

std::uint64_t fnv1a(const std::uint8_t* data, std::size_t size) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 0x100000001b3ull;
  return h;
}

// Async-signal-safe: only open, write and close.
void save_current(const char* prefix) {
  if (!current_data) return;
  char name[64];
  std::snprintf(name, sizeof name, "%s-%016llx", prefix,
                static_cast<unsigned long long>(fnv1a(current_data, current_size)));
  const int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < current_size) {
    const ssize_t n = ::write(fd, current_data + done, current_size - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  const char note[] = "fuzz: input saved as ";
  [[maybe_unused]] auto r = ::write(2, note, sizeof note - 1);
  r = ::write(2, name, std::strlen(name));
  r = ::write(2, "\n", 1);
}

void on_death() {
  save_current("crash");
}

// The limit counts CPU time, not the time that passes: at the lowest priority on
// a busy machine a quick input can wait seconds for a core.
void arm_timer(unsigned seconds) {
  itimerval limit{};
  limit.it_value.tv_sec = seconds;
  ::setitimer(ITIMER_PROF, &limit, nullptr);
}

void on_timeout(int) {
  save_current("timeout");
  _exit(70);
}

void run_one(const std::uint8_t* data, std::size_t size) {
  current_data = data;
  current_size = size;
  previous_block = 0;
  LLVMFuzzerTestOneInput(data, size);
  current_data = nullptr;
}

// AFL's hit-count buckets: 1, 2, 3, 4-7, 8-15, 16-31, 32-127, 128+.
std::uint8_t bucket(std::uint8_t n) {
  if (n <= 3) return n == 3 ? 4 : n;
  if (n <= 7) return 8;
  if (n <= 15) return 16;
  if (n <= 31) return 32;
  if (n <= 127) return 64;
  return 128;
}

struct Coverage {
  std::array<std::uint8_t, MAP_SIZE> seen{};
  std::size_t edge_count = 0;

  // Folds this execution's map in; true when it showed something new. Most of
  // the map is untouched, so it is scanned eight counters at a time.
  bool merge() {
    bool fresh = false;
    for (std::size_t w = 0; w < MAP_SIZE; w += 8) {
      std::uint64_t word;
      std::memcpy(&word, &edges[w], sizeof word);
      if (!word) continue;
      for (std::size_t i = w; i < w + 8; ++i) {
        if (!edges[i]) continue;
        const std::uint8_t b = bucket(edges[i]);
        if ((seen[i] | b) != seen[i]) {
          if (!seen[i]) ++edge_count;
          seen[i] |= b;
          fresh = true;
        }
        edges[i] = 0;
      }
    }
    return fresh;
  }
};

using Input = std::vector<std::uint8_t>;

std::optional<Input> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return Input(std::istreambuf_iterator<char>(in), {});
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      out.push_back(dir + "/" + e->d_name);
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void write_file(const std::string& path, const Input& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

class Mutator {
 public:
  Mutator(std::uint64_t seed, std::size_t max_len) : rng_(seed), max_len_(max_len) {}

  std::size_t below(std::size_t n) { return n ? rng_() % n : 0; }

  void mutate(Input& in, const std::vector<Input>& corpus) {
    const std::size_t rounds = 1 + below(1 + below(8));
    for (std::size_t r = 0; r < rounds; ++r) once(in, corpus);
    if (in.size() > max_len_) in.resize(max_len_);
  }

 private:
  void once(Input& in, const std::vector<Input>& corpus) {
    static constexpr std::uint8_t INTERESTING[] = {
        0,   1,   '\n', '\r', ' ', '\t', '"', '\'', '\\', '.',  '[',  ']',  '{',  '}',
        '=', ',', '#',  ':',  '-', '0',  '9', 0x7f, 0x80, 0xc3, 0xe3, 0xef, 0xf0, 0xff};
    const auto tokens = fuzz_tokens();
    switch (below(10)) {
      case 0:  // flip a bit
        if (!in.empty()) in[below(in.size())] ^= static_cast<std::uint8_t>(1u << below(8));
        break;
      case 1:  // overwrite a byte
        if (!in.empty()) in[below(in.size())] = INTERESTING[below(std::size(INTERESTING))];
        break;
      case 2:  // insert a byte
        in.insert(in.begin() + static_cast<std::ptrdiff_t>(below(in.size() + 1)),
                  INTERESTING[below(std::size(INTERESTING))]);
        break;
      case 3: {  // delete a range
        if (in.empty()) break;
        const std::size_t at = below(in.size());
        const std::size_t n = 1 + below(std::min<std::size_t>(in.size() - at, 16));
        in.erase(in.begin() + static_cast<std::ptrdiff_t>(at),
                 in.begin() + static_cast<std::ptrdiff_t>(at + n));
        break;
      }
      case 4: {  // copy a range elsewhere, sometimes many times (deep nesting, long keys)
        if (in.empty()) break;
        const std::size_t at = below(in.size());
        const std::size_t n = 1 + below(std::min<std::size_t>(in.size() - at, 32));
        const Input piece(in.begin() + static_cast<std::ptrdiff_t>(at),
                          in.begin() + static_cast<std::ptrdiff_t>(at + n));
        const std::size_t times = below(4) ? 1 : 1 + below(64);
        auto where = in.begin() + static_cast<std::ptrdiff_t>(below(in.size() + 1));
        Input repeated;
        for (std::size_t t = 0; t < times; ++t)
          repeated.insert(repeated.end(), piece.begin(), piece.end());
        in.insert(where, repeated.begin(), repeated.end());
        break;
      }
      case 5:
      case 6: {  // insert a token
        if (tokens.empty()) break;
        const auto t = tokens[below(tokens.size())];
        in.insert(in.begin() + static_cast<std::ptrdiff_t>(below(in.size() + 1)), t.begin(),
                  t.end());
        break;
      }
      case 7: {  // overwrite with a token
        if (tokens.empty() || in.empty()) break;
        const auto t = tokens[below(tokens.size())];
        const std::size_t at = below(in.size());
        for (std::size_t i = 0; i < t.size() && at + i < in.size(); ++i)
          in[at + i] = static_cast<std::uint8_t>(t[i]);
        break;
      }
      case 8: {  // splice in part of another input
        if (corpus.empty()) break;
        const Input& other = corpus[below(corpus.size())];
        if (other.empty()) break;
        const std::size_t from = below(other.size());
        const std::size_t n = 1 + below(other.size() - from);
        in.insert(in.begin() + static_cast<std::ptrdiff_t>(below(in.size() + 1)),
                  other.begin() + static_cast<std::ptrdiff_t>(from),
                  other.begin() + static_cast<std::ptrdiff_t>(from + n));
        break;
      }
      case 9: {  // change a decimal digit run's length or value
        if (in.empty()) break;
        const std::size_t at = below(in.size());
        in[at] = static_cast<std::uint8_t>('0' + below(10));
        break;
      }
    }
  }

  std::mt19937_64 rng_;
  std::size_t max_len_;
};

// Seconds of CPU this process has had: on a shared machine at the lowest
// priority it can be far less than the time that passed.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::size_t option(int argc, char** argv, const char* name, std::size_t fallback) {
  const std::size_t len = std::strlen(name);
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], name, len) == 0) return std::strtoull(argv[i] + len, nullptr, 10);
  }
  return fallback;
}

}  // namespace

extern "C" void __sanitizer_cov_trace_pc() {
  const auto block = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  auto& hits = edges[(block ^ previous_block) % MAP_SIZE];
  if (hits != 255) ++hits;
  previous_block = block >> 1;
}

// Aborts (a failed check, a library assertion) and UBSan findings end in a
// sanitizer report, which calls the death callback that keeps the input.
extern "C" const char* __asan_default_options() {
  return "handle_abort=1:detect_leaks=1";
}
extern "C" const char* __ubsan_default_options() {
  return "print_stacktrace=1:halt_on_error=1";
}

void fuzz_check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz: check failed: %s\n", what);
  std::abort();
}

int main(int argc, char** argv) {
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '-') paths.emplace_back(argv[i]);
  }
  if (paths.empty()) {
    std::fprintf(stderr,
                 "usage: %s [-seconds=N] [-max_len=N] [-timeout=CPU_SECONDS] CORPUS [SEEDS...]\n"
                 "       %s FILE...\n",
                 argv[0], argv[0]);
    return 2;
  }
  __sanitizer_set_death_callback(on_death);
  ::signal(SIGPROF, on_timeout);
  const unsigned timeout = static_cast<unsigned>(option(argc, argv, "-timeout=", 5));

  if (!is_directory(paths[0])) {  // replay
    for (const auto& path : paths) {
      auto data = read_file(path);
      if (!data) {
        std::fprintf(stderr, "fuzz: cannot read %s\n", path.c_str());
        return 2;
      }
      arm_timer(timeout);
      run_one(data->data(), data->size());
      arm_timer(0);
      std::printf("fuzz: %s passed\n", path.c_str());
    }
    return 0;
  }

  const std::size_t seconds = option(argc, argv, "-seconds=", 60);
  const std::size_t max_len = option(argc, argv, "-max_len=", 4096);
  Mutator mutator(static_cast<std::uint64_t>(std::random_device{}()) << 32 | ::getpid(), max_len);
  Coverage coverage;
  std::vector<Input> corpus;

  for (const auto& dir : paths) {
    for (const auto& file : files_in(dir)) {
      auto data = read_file(file);
      if (!data) continue;
      if (data->size() > max_len) data->resize(max_len);
      run_one(data->data(), data->size());
      if (coverage.merge() || corpus.empty()) corpus.push_back(std::move(*data));
    }
  }
  if (corpus.empty()) corpus.emplace_back();

  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::seconds(seconds);
  std::uint64_t execs = 0;
  auto next_report = start + std::chrono::seconds(60);
  Input in;
  for (;;) {
    if ((execs & 255) == 0) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      if (now >= next_report) {
        std::printf("fuzz: %llu execs, %.0f s of CPU, corpus %zu, edges %zu\n",
                    static_cast<unsigned long long>(execs), cpu_seconds(), corpus.size(),
                    coverage.edge_count);
        std::fflush(stdout);
        next_report += std::chrono::seconds(60);
      }
    }
    in = corpus[mutator.below(corpus.size())];
    mutator.mutate(in, corpus);
    arm_timer(timeout);
    run_one(in.data(), in.size());
    arm_timer(0);
    ++execs;
    if (coverage.merge()) {
      char name[32];
      std::snprintf(name, sizeof name, "/%016llx",
                    static_cast<unsigned long long>(fnv1a(in.data(), in.size())));
      write_file(paths[0] + name, in);
      corpus.push_back(in);
    }
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "fuzz: done: %llu execs in %.0f s (%.0f s of CPU), corpus %zu, edges %zu, nothing found\n",
      static_cast<unsigned long long>(execs), elapsed, cpu_seconds(), corpus.size(),
      coverage.edge_count);
  return 0;
}
