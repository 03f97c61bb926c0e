// What the in-process built-ins cost a commit: each per-file built-in over
// 100 Python-like files of 200 lines, check-yaml over 100 workflow-like YAML
// files, and every Python-file built-in together against the budget of 1 ms
// per 100 staged files. Beside them, the floor: finding each line of the
// files, which any line-by-line built-in pays.
//
// Run with bench/housekeeping [BUILD_DIR] after a Release build.

#include <string.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "housekeeping.hpp"

using Clock = std::chrono::steady_clock;
using namespace pondrik;

namespace {

constexpr int FILES = 100;
constexpr int LINES = 200;

// Python as people write it: imports, classes, indented bodies, comments,
// docstrings, blank lines; `dirty` puts trailing blanks on one line in fifty.
std::string python_file(std::mt19937& rng, bool dirty) {
  static const char* const BODIES[] = {
      "result = compute(value, factor=2)",
      "if value is None:",
      "    return self._cache.get(key, default)",
      "for index, item in enumerate(items):",
      "logger.debug(\"processing %s\", item.name)",
      "# Keep the order stable: callers rely on it.",
      "raise ValueError(f\"unexpected {kind!r}\")",
      "total += len(chunk) * self.weight",
      "\"\"\"Return the normalised path of the entry.\"\"\"",
      "with open(path, encoding=\"utf-8\") as handle:",
      "data = json.loads(handle.read())",
      "assert isinstance(node, ast.AST), node",
      "",
  };
  std::string text = "import os\nimport sys\nfrom typing import Any\n\n\n";
  for (int line = 5; line < LINES; ++line) {
    if (line % 25 == 0) {
      text += "class Handler" + std::to_string(line) + ":\n";
      continue;
    }
    if (line % 25 == 1) {
      text += "    def run(self, value: Any) -> int:\n";
      continue;
    }
    const std::string_view body = BODIES[rng() % std::size(BODIES)];
    if (!body.empty()) text += std::string(4 * (1 + rng() % 3), ' ');
    text += body;
    if (dirty && rng() % 50 == 0) text += "  ";
    text += '\n';
  }
  return text;
}

std::string yaml_file(int n) {
  std::string text =
      "name: service-" + std::to_string(n) + "\non:\n  push:\n    branches: [main]\n";
  text += "jobs:\n";
  for (int job = 0; job < 8; ++job) {
    text += "  job" + std::to_string(job) + ":\n    runs-on: ubuntu-latest\n    steps:\n";
    text += "      - uses: actions/checkout@v4\n      - name: Test\n";
    text += "        run: |\n          make test\n          make lint\n";
    text += "        env:\n          LEVEL: \"" + std::to_string(job) + "\"\n";
  }
  return text;
}

// The median of a few rounds, each running `f` over every file: the machine is
// shared, and one slow round says nothing about the code.
template <class F>
double median_ms(F f) {
  std::vector<double> rounds;
  for (int i = 0; i < 31; ++i) {
    const auto start = Clock::now();
    f();
    rounds.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::nth_element(rounds.begin(), rounds.begin() + rounds.size() / 2, rounds.end());
  return rounds[rounds.size() / 2];
}

Builtin must(std::string_view id, std::vector<std::string> args = {},
             std::optional<std::string> pattern = {}) {
  auto b = parse_builtin(id, args, std::move(pattern));
  if (!b) {
    std::fprintf(stderr, "%s\n", b.error().message.c_str());
    std::exit(2);
  }
  return std::move(*b);
}

}  // namespace

int main() {
  std::mt19937 rng(27);
  std::vector<BuiltinFile> clean, dirty, yaml;
  // The files' bytes, which the built-ins look at where they are held.
  std::deque<std::string> held;
  std::size_t bytes = 0;
  for (int i = 0; i < FILES; ++i) {
    const std::string path = "pkg/module_" + std::to_string(i) + ".py";
    clean.push_back({.path = path,
                     .content = held.emplace_back(python_file(rng, false)),
                     .added = i % 10 == 0});
    dirty.push_back({.path = path, .content = held.emplace_back(python_file(rng, true))});
    yaml.push_back({.path = ".github/workflows/w" + std::to_string(i) + ".yml",
                    .content = held.emplace_back(yaml_file(i))});
    bytes += clean.back().content.size();
  }
  // In a merge, so the conflict markers are looked for: the dearer case.
  const CommitFacts commit{.branch = "topic", .merging = true};

  struct Row {
    const char* label;
    Builtin builtin;
    const std::vector<BuiltinFile>* files;
  };
  const std::vector<Row> rows = {
      {"trailing-whitespace", must("trailing-whitespace"), &clean},
      {"trailing-whitespace, 1 line in 50 dirty", must("trailing-whitespace"), &dirty},
      {"end-of-file-fixer", must("end-of-file-fixer"), &clean},
      {"mixed-line-ending", must("mixed-line-ending"), &clean},
      {"fix-byte-order-marker", must("fix-byte-order-marker"), &clean},
      {"check-merge-conflict", must("check-merge-conflict"), &clean},
      {"detect-private-key", must("detect-private-key"), &clean},
      {"check-added-large-files", must("check-added-large-files"), &clean},
      {"pygrep `print\\(` per line", must("pygrep", {}, R"(print\()"), &clean},
      {"pygrep `(?i)todo` --multiline", must("pygrep", {"--multiline"}, "(?i)todo"), &clean},
      {"check-yaml (100 YAML files)", must("check-yaml"), &yaml},
  };

  std::printf("100 Python files of %d lines (%.1f KB each on average); 100 YAML files\n", LINES,
              static_cast<double>(bytes) / FILES / 1024);
  std::size_t sink = 0;
  // The floor for anything that reads a file line by line: finding each line.
  const double floor = median_ms([&] {
    for (const auto& file : clean) {
      const std::string_view text = file.content;
      for (const char* p = text.data();
           (p = static_cast<const char*>(memchr(p, '\n', text.data() + text.size() - p)));) {
        ++p;
        ++sink;
      }
    }
  });
  std::printf("  %-42s %7.3f ms per 100 files\n", "(finding each line: the floor)", floor);
  for (const auto& row : rows) {
    const double ms = median_ms([&] {
      for (const auto& file : *row.files) {
        sink += run_builtin_on_file(row.builtin, file, commit).findings.size();
      }
    });
    std::printf("  %-42s %7.3f ms per 100 files\n", row.label, ms);
  }

  // A commit of 100 Python files, every per-file built-in above on each: the
  // figure the budget of 1 ms per 100 staged files is about.
  const double all = median_ms([&] {
    for (const auto& row : rows) {
      if (row.files != &clean) continue;
      for (const auto& file : *row.files) {
        sink += run_builtin_on_file(row.builtin, file, commit).findings.size();
      }
    }
  });
  std::printf("  %-42s %7.3f ms per 100 files (%.0f%% of the 1 ms budget)\n",
              "all of them on the Python files", all, all * 100);
  return sink == 0xFFFFFFFF ? 1 : 0;
}
