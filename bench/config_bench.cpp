// How long loading the configuration takes on a typical repository, next to
// reading the same files and parsing them alone.
//
// Run with bench/config [BUILD_DIR] after a Release build.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "config.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace pondrik;

namespace {

// About 100 lines, the shape of a real project file.
std::string typical_pyproject() {
  // The text is built in five pieces of 17, 20, 27, 20 and 5 lines, 89 in all. This piece ends
  // inside the open dependencies array, so the loop's entries must come next.
  std::string text =
      "[build-system]\nrequires = [\"hatchling\"]\nbuild-backend = \"hatchling.build\"\n\n"
      "[project]\nname = \"example\"\nversion = \"1.4.2\"\ndescription = \"An example\"\n"
      "readme = \"README.md\"\nrequires-python = \">=3.11\"\nlicense = { text = \"MIT\" }\n"
      "authors = [{ name = \"A. Person\", email = \"a@example.org\" }]\n"
      "classifiers = [\n  \"Programming Language :: Python :: 3\",\n"
      "  \"License :: OSI Approved :: MIT License\",\n]\ndependencies = [\n";
  for (int i = 0; i < 20; ++i) text += "  \"package-" + std::to_string(i) + ">=1.0\",\n";
  text +=
      "]\n\n[project.optional-dependencies]\ndev = [\"pytest\", \"ruff\", \"ty\"]\n\n"
      "[project.scripts]\nexample = \"example.cli:main\"\n\n"
      "[tool.ruff]\nline-length = 100\ntarget-version = \"py311\"\n\n[tool.ruff.lint]\n"
      "select = [\"E\", \"F\", \"I\", \"UP\", \"B\", \"SIM\"]\nignore = [\"E501\"]\n\n"
      "[tool.ruff.lint.per-file-ignores]\n\"tests/*\" = [\"S101\"]\n\n"
      "[tool.pytest.ini_options]\naddopts = \"-q\"\ntestpaths = [\"tests\"]\n\n"
      "[tool.coverage.run]\nbranch = true\nsource = [\"example\"]\n\n";
  // Comment lines give the parser more bytes to get through without adding keys.
  for (int i = 0; i < 20; ++i) text += "# padding comment line " + std::to_string(i) + "\n";
  text +=
      "[tool.pondrik]\n"
      "extend_check = [\n  { name = \"bandit\", cmd = \"bandit -q -r src\", pass_files = false,"
      " timeout_s = 60 },\n]\n"
      "log = \".git/hook-timings.jsonl\"\n";
  return text;
}

// Reads the clock only twice, around the whole loop, so its cost is spread over all runs: 2000
// runs in 100 ms give 50 us. `runs` must be above zero, as it is the divisor.
template <class F>
double mean_us(int runs, F f) {
  const auto start = Clock::now();
  for (int i = 0; i < runs; ++i) f();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / runs;
}

}  // namespace

int main() {
  // mkdtemp overwrites the six X's in place, so the path has to be a writable string.
  std::string dir = (fs::temp_directory_path() / "pondrik-bench-XXXXXX").string();
  if (!::mkdtemp(dir.data())) return 1;
  fs::create_directory(dir + "/.git");
  const std::string pyproject = typical_pyproject();
  // Each temporary stream closes at the end of its statement, so both files are complete before
  // the first load.
  std::ofstream(dir + "/pyproject.toml") << pyproject;
  std::ofstream(dir + "/.git/hooks.local.toml") << "extend_check = [\"mypy .\"]\n";

  // The first load of a process is what a commit pays.
  const auto cold_start = Clock::now();
  // Must stay ahead of every other load or parse, or one-time costs would be missing from the
  // figure. The files were just written, so this is a first call, not a cold disk.
  auto first = load_config(dir, dir + "/.git");
  const double cold = std::chrono::duration<double, std::micro>(Clock::now() - cold_start).count();
  // The timed loops below discard their results, so a configuration that fails to load has to be
  // caught here.
  if (!first) {
    std::fprintf(stderr, "%s\n", first.error().render().c_str());
    return 1;
  }

  constexpr int RUNS = 2000;
  const double read = mean_us(RUNS, [&] {
    (void)read_optional(dir + "/pyproject.toml");
    (void)read_optional(dir + "/.git/hooks.local.toml");
  });
  // Parses the string already in memory, without file access or the overlay, so read and parse
  // need not add up to load.
  const double parse = mean_us(RUNS, [&] { (void)parse_pyproject(pyproject); });
  const double load = mean_us(RUNS, [&] { (void)load_config(dir, dir + "/.git"); });
  // Only after the last timing, since the loads read from this directory.
  fs::remove_all(dir);

  std::printf("pyproject.toml: %d lines\n",
              static_cast<int>(std::count(pyproject.begin(), pyproject.end(), '\n')));
  std::printf("load_config, first call  %8.1f us\n", cold);
  std::printf("load_config, warm        %8.1f us  (1.00)\n", load);
  std::printf("parse_pyproject alone    %8.1f us  (%.2f of load)\n", parse, parse / load);
  std::printf("reading both files       %8.1f us  (%.2f of load)\n", read, read / load);
}
