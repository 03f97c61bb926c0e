// The tools served by default answer alike served and started, byte for byte:
// each runs over a corpus of Debian's own Python sources (with a syntax
// error, bytes that are not UTF-8 and a huge line among them) once started
// and once served, from the same files in the same place, and the exit
// status, both output streams and every file it rewrote must match.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "process.hpp"
#include "warm_server.hpp"

namespace {

namespace fs = std::filesystem;
using pondrik::Limits;
using pondrik::SpawnRequest;
using pondrik::Step;
using pondrik::Supervised;
using pondrik::WarmClient;

struct ToolCase {
  std::string name;
  std::vector<std::string> args;  // after `python -m`
  std::size_t files;              // how many of the corpus: the slow tools take fewer
  bool any_order = false;         // its lines come in the order its workers finish
};

// Shown by name in test listings.
void PrintTo(const ToolCase& tool, std::ostream* os) {
  *os << tool.name;
}

// What a corpus file is called in the work directory: flat, from its path,
// and named like no module a tool imports (a started tool would import the
// file in its place, and a server refuses to serve there).
std::string flat_name(const fs::path& path) {
  std::string name = path.lexically_relative("/usr/lib/python3.11").string();
  std::replace(name.begin(), name.end(), '/', '_');
  return "lib_" + name;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Debian's own sources, a spread of a few hundred, and the awkward few.
std::map<std::string, std::string> corpus() {
  std::vector<fs::path> all;
  for (const auto& entry : fs::recursive_directory_iterator("/usr/lib/python3.11")) {
    const std::string path = entry.path().string();
    if (path.find("-packages") != std::string::npos || entry.path().extension() != ".py" ||
        !entry.is_regular_file()) {
      continue;
    }
    const auto size = entry.file_size();
    if (size > 500 && size < 20000) all.push_back(entry.path());
  }
  std::sort(all.begin(), all.end());
  std::map<std::string, std::string> files;
  const std::size_t step = std::max<std::size_t>(1, all.size() / 300);
  for (std::size_t i = 0; i < all.size() && files.size() < 300; i += step) {
    files[flat_name(all[i])] = slurp(all[i]);
  }
  files["zz_syntax_error.py"] = "import os\n\ndef broken(:\n    return os\n";
  files["zz_not_utf8.py"] = "# a comment\nname = 'caf\xe9'\nimport sys\n";
  std::string huge = "values = [";
  for (int i = 0; i < 20000; ++i) huge += std::to_string(i) + ", ";
  files["zz_huge_line.py"] = huge + "]\n";
  return files;
}

const std::map<std::string, std::string>& the_corpus() {
  static const auto files = corpus();
  return files;
}

struct Answer {
  int status = -1;
  std::string out, err;
  std::map<std::string, std::string> files;
};

std::string sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

class Equivalence : public ::testing::TestWithParam<ToolCase> {
 protected:
  void SetUp() override {
    ASSERT_EQ(::access("/usr/bin/python3", X_OK), 0);
    fs::create_directories(scratch_.path() + "/.git");
    auto venv = harness::run({"/usr/bin/python3", "-m", "venv", "--system-site-packages",
                              "--without-pip", scratch_ / ".venv"});
    ASSERT_EQ(venv.exit, 0) << venv.err;
    const ToolCase& tool = GetParam();
    auto found = harness::run({scratch_ / ".venv/bin/python", "-c",
                               "import importlib.util, sys; "
                               "sys.exit(importlib.util.find_spec(sys.argv[1]) is None)",
                               tool.name == "codespell" ? "codespell_lib" : tool.name});
    // scripts/setup installs every one of them: a missing one is a broken set-up.
    ASSERT_EQ(found.exit, 0) << tool.name << " is not installed";
    for (const auto& [name, bytes] : the_corpus()) {
      if (names_.size() + 3 < tool.files || name.starts_with("zz_")) names_.push_back(name);
    }
    step_.name = tool.name;
    step_.argv = {"python", "-m", tool.name == "codespell" ? "codespell_lib" : tool.name};
    step_.argv.insert(step_.argv.end(), tool.args.begin(), tool.args.end());
    request_.program = scratch_ / ".venv/bin/python";
    request_.argv = step_.argv;
    request_.argv.insert(request_.argv.end(), names_.begin(), names_.end());
    request_.cwd = scratch_ / "work";
    const char* path = std::getenv("PATH");
    request_.env = {{"PATH", scratch_ / ".venv/bin:" + std::string(path ? path : "/usr/bin")},
                    {"VIRTUAL_ENV", scratch_ / ".venv"},
                    // Tools that remember runs remember them here, emptied before each.
                    {"BLACK_CACHE_DIR", scratch_ / "cache"},
                    {"PYLINTHOME", scratch_ / "cache"}};
    request_.own_group = true;
  }

  void TearDown() override {
    pondrik::Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    pondrik::Output out(null.get());
    (void)pondrik::warm_command(scratch_ / ".git", pondrik::WarmAction::Stop, out);
  }

  // The work directory holding the corpus as it is, and nothing remembered.
  void fresh_files() const {
    fs::remove_all(scratch_ / "work");
    fs::remove_all(scratch_ / "cache");
    fs::create_directories(scratch_ / "work");
    fs::create_directories(scratch_ / "cache");
    for (const auto& name : names_) {
      std::ofstream(scratch_ / ("work/" + name), std::ios::binary) << the_corpus().at(name);
    }
  }

  Answer answer(const Supervised& run) const {
    Answer a;
    a.status = run.status;
    a.out = run.out.bytes;
    a.err = run.err.bytes;
    if (GetParam().any_order) {
      a.out = sorted_lines(a.out);
      a.err = sorted_lines(a.err);
    }
    for (const auto& name : names_) a.files[name] = slurp(scratch_ / ("work/" + name));
    return a;
  }

  Answer started() const {
    fresh_files();
    auto run = pondrik::run_supervised(request_, Limits{});
    EXPECT_TRUE(run);
    return run ? answer(*run) : Answer{};
  }

  Answer served() {
    WarmClient client(scratch_ / ".git", *pondrik::shipped_server(), {step_});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      fresh_files();
      auto run = client.run(step_, request_, Limits{});
      if (run) return answer(*run);
      // Only a server still coming up is waited for: nothing of the tool ran.
      if (!run.error().starts_with("no server yet") || std::chrono::steady_clock::now() >= until) {
        ADD_FAILURE() << "not served: " << run.error();
        return {};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // Waits until the server has imported what the served run told it the
  // tool imported late, so that the next run is served with them imported.
  void settled() const {
    std::string status;
    for (int i = 0; i < 300; ++i) {
      pondrik::Output out(-1);  // never flushed: what it holds is read back
      (void)pondrik::warm_command(scratch_ / ".git", pondrik::WarmAction::Status, out);
      status = out.pending();
      if (status.find("pid ") != std::string::npos &&
          status.find("importing") == std::string::npos &&
          status.find("preparing") == std::string::npos) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the server is still importing: " << status;
  }

  harness::Scratch scratch_;
  std::vector<std::string> names_;
  Step step_;
  SpawnRequest request_;
};

TEST_P(Equivalence, ServedAndStartedAnswerAlike) {
  ASSERT_TRUE(pondrik::shipped_server()) << "no share/pondrik/warm_server.py beside the build";
  const Answer first = started();
  // Served once, then again with what the first run imported late imported
  // ahead by the server, by a child prepared ahead.
  Answer serves[2];
  serves[0] = served();
  settled();
  serves[1] = served();
  for (const Answer& second : serves) {
    EXPECT_EQ(first.status, second.status);
    EXPECT_EQ(first.out, second.out);
    EXPECT_EQ(first.err, second.err);
    for (const auto& [name, bytes] : first.files) EXPECT_EQ(bytes, second.files.at(name)) << name;
  }
  std::size_t rewritten = 0;
  for (const auto& [name, bytes] : first.files) rewritten += bytes != the_corpus().at(name);
  // The corpus gives every tool something to say.
  EXPECT_FALSE(first.out.empty() && first.err.empty() && rewritten == 0);
}

INSTANTIATE_TEST_SUITE_P(
    DefaultTools, Equivalence,
    ::testing::Values(ToolCase{"isort", {}, 300}, ToolCase{"black", {}, 6, true},
                      ToolCase{"flake8", {}, 40}, ToolCase{"pyflakes", {}, 300},
                      ToolCase{"pycodestyle", {}, 60}, ToolCase{"pydocstyle", {}, 30},
                      ToolCase{"autoflake", {"--in-place", "--remove-all-unused-imports"}, 100},
                      ToolCase{"pyupgrade", {"--py311-plus"}, 150},
                      ToolCase{"bandit", {"-q", "-f", "custom"}, 100},
                      ToolCase{"pylint", {"--persistent=n", "-sn"}, 4},
                      ToolCase{"codespell", {}, 300}),
    [](const ::testing::TestParamInfo<ToolCase>& info) { return info.param.name; });

}  // namespace
