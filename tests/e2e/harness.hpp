#pragma once
// Drives the built pondrik binary in scratch directories, the way a user would.

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace harness {

struct RunResult {
  int exit = -1;  // exit code, or 128 + signal
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string cwd{};                                        // empty: the scratch directory
  std::map<std::string, std::optional<std::string>> env{};  // set (value) or unset (nullopt)
  bool close_stdout = false;                                // start with stdout closed
};

// A fresh temporary directory, removed with everything in it at destruction.
class Scratch {
 public:
  Scratch();
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

  // Writes a file below the scratch directory, creating parent directories.
  void write(const std::string& rel, const std::string& content, mode_t mode = 0644) const;
  std::string read(const std::string& rel) const;
  bool exists(const std::string& rel) const;

  // `git init` with a user and an initial empty state; optionally a first commit.
  void git_init() const;
  // Runs git in the scratch directory; fails the test when git fails.
  std::string git(const std::vector<std::string>& args) const;

  // A fake .venv: bin/python and bin/activate, so the guard accepts the repo.
  void make_venv() const;
  // An executable shell script at .venv/bin/NAME.
  void tool(const std::string& name, const std::string& body) const;

 private:
  std::string path_;
};

// Runs any program with arguments; the environment is the test's own plus `env`.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});
// Runs the built pondrik binary with `args`, in `cwd` (or options.cwd).
RunResult pondrik(const std::vector<std::string>& args, const RunOptions& options = {});

std::string bin();  // path to the built pondrik binary

}  // namespace harness
