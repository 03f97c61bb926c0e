#pragma once
// Python tools kept warm between commits: a server per environment (the
// Python program pondrik ships, run by the environment's interpreter) keeps
// the tools imported, and each step it serves runs in a fresh child of it
// that takes our pipes, the step's directory, arguments and environment.
// This side decides what can be served, names the server, starts it in the
// background, and turns a served child into what a started one gives: the
// same supervision, the same Supervised. Anything that goes wrong before the
// tool has run is a reason to start it the usual way instead.

#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "output.hpp"
#include "process.hpp"
#include "steps.hpp"

namespace pondrik {

// The tools served without `warm = true`: those whose output, served and
// started, a test compares byte for byte. codespell's module is codespell_lib.
inline constexpr std::string_view WARM_TOOLS[] = {
    "isort",     "black",     "flake8", "pyflakes", "pycodestyle", "pydocstyle",
    "autoflake", "pyupgrade", "bandit", "pylint",   "codespell",
};
bool warm_by_default(std::string_view tool);

// Where the servers of a clone live: their sockets, locks and logs.
inline constexpr const char* WARM_DIR = "pondrik-warm";

// What a started program would run, in terms a server can run it in.
struct WarmTarget {
  enum class Kind { Module, Script } kind = Kind::Module;
  std::string interpreter;  // the virtualenv's python, which runs the server
  std::string env_root;     // the virtualenv: the interpreter's bin/..
  std::string target;       // the module, or the script's path
  std::string tool;         // its name among WARM_TOOLS
};

// `python -m MODULE ARGS...` with a python in some `ENV/bin`, or a script in
// `ENV/bin` whose `#!` line (`first_line`) names a python there with no
// options: a console script. Anything else, with the reason: an interpreter
// option would change what the interpreter is, so only these exact shapes.
// Whether ENV is a virtualenv (holds pyvenv.cfg) is the caller's to check.
std::expected<WarmTarget, std::string> warm_target(std::string_view program,
                                                   const std::vector<std::string>& argv,
                                                   std::string_view first_line);

// Whether the variable `name` may change what an interpreter is once started
// (PYTHON*, the locale, HOME for the user's site directory) or what a tool
// works out when it is imported (its cache and colour settings, its own
// variables). The others reach the served child as they are but do not name
// a server: one that changes from run to run (git's hook variables, PATH,
// which git lengthens for its hooks, a benchmark's padding, a terminal's
// session) must not start a server per run.
bool read_at_start(std::string_view name);

// The entries of `env` that name a server: those read_at_start, sorted.
std::vector<std::string> server_environment(const std::vector<std::string>& env);

// Most servers one clone keeps: starting another stops the oldest.
inline constexpr std::size_t MAX_WARM_SERVERS = 4;

// The server's name: one per interpreter, server program and environment.
std::string warm_key(std::string_view interpreter, std::string_view server,
                     const std::vector<std::string>& environment);

// A run request's bytes (see the server program for the protocol).
std::string run_request(std::string_view fingerprint, const WarmTarget& target,
                        std::string_view cwd, const std::vector<std::string>& argv,
                        const std::vector<std::string>& env);

// One line of the server's answer to a run: "pid N" (or "pid N prepared"),
// "exit STATUS" or "refused WHY".
struct WarmReply {
  enum class Kind { Pid, Exit, Refused, Garbled } kind = Kind::Garbled;
  int number = 0;
  bool prepared = false;  // "pid N prepared": a child forked ahead took it
  std::string why;
};
WarmReply parse_warm_reply(std::string_view line);

// The server program pondrik ships: share/pondrik beside the bin directory
// that holds the running binary, as the wheel and the Debian package lay it
// out. Nothing when it is not there.
std::optional<std::string> shipped_server();

// Whether PONDRIK_WARM lets servers be used (unset, or anything but 0,
// false, no, off).
bool warm_wanted();

// The servers one run talks to. Several check threads may call it at once.
class WarmClient {
 public:
  // `steps`: every step the run may serve, so a server started for one of
  // them imports them all.
  WarmClient(std::string common_dir, std::string server, std::vector<Step> steps);

  // Runs `request` (one batch of `step`, with its program found) on a served
  // child, supervised under `limits`. The error says why it was not served;
  // nothing of it is left running then, and the step is to be started.
  std::expected<Supervised, std::string> run(const Step& step, const SpawnRequest& request,
                                             const Limits& limits);

 private:
  std::expected<WarmTarget, std::string> target_of(const Step& step,
                                                   const SpawnRequest& request) const;
  std::expected<std::string, std::string> fingerprint_of(const std::string& env_root);
  void start_server(const WarmTarget& target, const std::string& socket,
                    const std::string& fingerprint, const SpawnRequest& request);

  std::string common_dir_;
  std::string dir_;
  std::string server_;
  std::vector<Step> steps_;
  std::mutex mutex_;
  std::map<std::string, std::optional<std::string>> fingerprints_;  // by environment
  std::set<std::string> started_;                                   // sockets, this run
};

// `pondrik warm status`: each server of the clone, with what it holds and
// its memory; `pondrik warm stop`: asks each to exit.
enum class WarmAction { Status, Stop };
Result<void> warm_command(const std::string& common_dir, WarmAction action, Output& out);

}  // namespace pondrik
