// What telling a virtualenv's installed distributions apart costs a commit:
// with nothing remembered, with the memo valid, and right after one install,
// on a fake environment of 300 distributions and, when named, a real one.
//
// Run with bench/installed [BUILD_DIR] [ENV_ROOT] after a Release build.

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "installed.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace pondrik;

namespace {

constexpr int DISTRIBUTIONS = 300;
constexpr int RECORD_LINES = 50;
// Every directory here was made just now: waiting for it to settle would keep
// the memo from ever answering.
constexpr std::chrono::nanoseconds NO_SETTLE{0};

void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A wheel as pip leaves it: the package, and a dist-info whose RECORD lists
// each installed file with its digest.
void install(const fs::path& site, const std::string& name, const std::string& version) {
  const fs::path info = site / (name + "-" + version + ".dist-info");
  std::string record;
  for (int i = 0; i < RECORD_LINES; ++i) {
    record += name + "/module_" + std::to_string(i) +
              ".py,sha256=n4bQgYhMfWWaL-qgxVrQFaO_TxsrC4Is0V1sFbDwCgg," + std::to_string(1000 + i) +
              "\n";
  }
  std::string metadata = "Metadata-Version: 2.1\nName: " + name + "\nVersion: " + version + "\n";
  for (int i = 0; i < 30; ++i) metadata += "Classifier: Programming Language :: Python :: 3\n";
  write(site / name / "__init__.py", "");
  write(info / "METADATA", metadata);
  write(info / "RECORD", record);
  write(info / "WHEEL", "Wheel-Version: 1.0\n");
}

template <class F>
double mean_us(int runs, F f) {
  const auto start = Clock::now();
  for (int i = 0; i < runs; ++i) f();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / runs;
}

bool check(const Result<InstalledSet>& set) {
  if (set) return true;
  std::fprintf(stderr, "%s\n", set.error().render().c_str());
  return false;
}

// Cold (no memo), warm (memo valid) and, where `site` is given, the run right
// after one more distribution was installed there.
bool measure(const std::string& label, const std::string& env, const std::string& memo,
             const fs::path& site, std::chrono::nanoseconds settle) {
  constexpr int RUNS = 200;
  bool ok = true;
  const double cold = mean_us(20, [&] {
    fs::remove(memo);
    ok = ok && check(installed_in(env, memo, settle));
  });
  auto set = installed_in(env, memo, settle);
  ok = ok && check(set);
  const double warm = mean_us(RUNS, [&] { ok = ok && check(installed_in(env, memo, settle)); });
  if (!ok) return false;
  std::size_t count = set->distributions().size();
  std::printf("%s: %zu distributions in %zu directories\n", label.c_str(), count,
              set->directories.size());
  std::printf("  nothing remembered     %8.1f us  (%.1fx warm)\n", cold, cold / warm);
  std::printf("  memo valid             %8.1f us  (1.00)\n", warm);
  if (!site.empty()) {
    double installing = 0;
    for (int i = 0; i < 20; ++i) {
      install(site, "plugin_" + std::to_string(i), "1.0");
      const auto start = Clock::now();
      ok = ok && check(installed_in(env, memo, settle));
      installing += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    }
    std::printf("  just after an install  %8.1f us  (%.1fx warm)\n", installing / 20,
                installing / 20 / warm);
    // The same listing and stat calls, without the install's writes just before.
    double touched = 0;
    for (int i = 0; i < 20; ++i) {
      fs::last_write_time(site, fs::file_time_type::clock::now());
      const auto start = Clock::now();
      ok = ok && check(installed_in(env, memo, settle));
      touched += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    }
    std::printf("  directory touched      %8.1f us  (%.1fx warm)\n", touched / 20,
                touched / 20 / warm);
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = (fs::temp_directory_path() / "pondrik-bench-XXXXXX").string();
  if (!::mkdtemp(dir.data())) return 1;
  const fs::path env = fs::path(dir) / ".venv";
  const fs::path site = env / "lib/python3.11/site-packages";
  write(env / "pyvenv.cfg",
        "home = /usr/bin\ninclude-system-site-packages = false\nversion = 3.11.2\n");
  for (int i = 0; i < DISTRIBUTIONS; ++i) install(site, "package_" + std::to_string(i), "1.2.3");
  write(site / "distutils-precedence.pth", "import _distutils_hack\n");

  bool ok = measure("fake .venv", env.string(), dir + "/memo", site, NO_SETTLE);
  if (ok && argc > 1) {
    // A real environment: its own directory settles like any other.
    ok = measure(argv[1], argv[1], dir + "/real-memo", {}, INSTALL_SETTLE_TIME);
  }
  fs::remove_all(dir);
  return ok ? 0 : 1;
}
