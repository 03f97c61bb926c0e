// Tools served by a server that keeps them imported: through real commits,
// against a real virtualenv over the system's Python, with a small fake tool
// module that prints, sleeps, records its pids or fails as a case needs.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "harness.hpp"

using harness::RunResult;
using harness::Scratch;

namespace {

namespace fs = std::filesystem;

// The fake tool: `python -m faketool MODE ARGS...`.
constexpr const char* FAKETOOL = R"(import os, subprocess, sys, time
VERSION = "v1"
mode = sys.argv[1]
if mode == "say":
    print("out", VERSION, sys.prefix, os.getcwd(), sys.argv[2:])
    print("err", VERSION, file=sys.stderr)
    sys.exit(int(os.environ.get("FAKE_EXIT", "3")))
if mode == "sleep":
    if os.path.exists(".git/fake-warm-up"):
        sys.exit(0)
    grandchild = subprocess.Popen(["sleep", "30"])
    with open(".git/fake-pids.tmp", "w") as f:
        f.write("%d %d\n" % (os.getpid(), grandchild.pid))
    os.rename(".git/fake-pids.tmp", ".git/fake-pids")
    time.sleep(float(sys.argv[2]))
    print("done")
    sys.exit(1)
if mode == "late":
    import lazystd, lazywarn, localmod
    print("late", lazystd.NAME, localmod.NAME)
    sys.exit(1)
)";

// Whether `pid` is a process that still runs (not a zombie waiting for init).
bool running(pid_t pid) {
  // A pid with no process has no such file, so opening it fails, getline reads nothing and the pid
  // counts as not running.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The command name stands in parentheses and may itself hold spaces or a ')', so the state
  // letter is found from the last one. In `812 (sh) S 1` that is index 7, and index 9 holds the
  // `S`.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Waits up to `limit` for `pid` to be gone.
bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // Polled because waitpid works only on the caller's own children, and these belong to the tool
  // server or to the tool. The pid is looked at before the clock, so one already gone succeeds
  // whatever the limit. A pid of -1 would count as gone too, which is why callers check it first.
  while (running(pid)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A scratch repository with its own virtualenv, faketool installed in it, pondrik's hook in place
// and a first commit made. `steps` is pasted as TOML between the brackets of `check`, and `top`
// ahead of `fix`, so `top` must bring its own line feed, as in "warm = true\n". A server outlives
// the run that started it, so the destructor has to stop it.
class Project : public Scratch {
 public:
  explicit Project(const std::string& steps, const std::string& top = "") {
    git_init();
    auto venv = harness::run({"/usr/bin/python3", "-m", "venv", "--system-site-packages",
                              "--without-pip", path() + "/.venv"});
    EXPECT_EQ(venv.exit, 0) << venv.err;
    ::symlink(harness::bin().c_str(), (path() + "/.venv/bin/pondrik").c_str());
    // Asked of the environment's own interpreter, because the path of site-packages contains the
    // Python version.
    auto site = harness::run({path() + "/.venv/bin/python", "-c",
                              "import sysconfig; print(sysconfig.get_paths()['purelib'])"});
    site_ = site.out.substr(0, site.out.find('\n'));
    // Writes below site_, so it has to come after the lines that set it.
    install_faketool("1.0", "v1");
    // Keeps the `git add -A` below from staging the whole environment.
    write(".gitignore", ".venv/\n");
    write("pyproject.toml", "[tool.pondrik]\n" + top + "fix = []\ncheck = [" + steps + "]\n");
    EXPECT_EQ(harness::pondrik({"install"}, {.cwd = path()}).exit, 0);
    git({"add", "-A"});
    // The hook is already installed by now; --no-verify skips it, so the first commit runs no tool
    // and starts no server.
    git({"commit", "-qm", "init", "--no-verify"});
  }
  // Runs before the base class is destroyed, while the repository is still there for pondrik to
  // find its servers by.
  ~Project() { harness::pondrik({"warm", "stop"}, {.cwd = path()}); }

  // faketool as an installed distribution of that version, printing `says`.
  void install_faketool(const std::string& version, const std::string& says) const {
    // Drops the metadata of the version installed before, so that a single faketool distribution
    // is found afterwards. The hyphen in the prefix keeps faketool.py itself out of this.
    for (const auto& entry : fs::directory_iterator(site_)) {
      if (entry.path().filename().string().starts_with("faketool-")) fs::remove_all(entry);
    }
    const std::string info = site_ + "/faketool-" + version + ".dist-info";
    fs::create_directories(info);
    // The stream is a temporary: it is flushed and closed at the end of the statement, so the file
    // is whole before the next step.
    std::ofstream(info + "/METADATA")
        << "Metadata-Version: 2.1\nName: faketool\nVersion: " << version << "\n";
    std::ofstream(info + "/RECORD") << "faketool.py,,\n";
    std::string source = FAKETOOL;
    // Replaces the four characters `"v1"`, quotes included, of the VERSION line. With `b's` the
    // line becomes `VERSION = "b's"`, so `says` must be valid inside double quotes in Python.
    source.replace(source.find("\"v1\""), 4, "\"" + says + "\"");
    std::ofstream(site_ + "/faketool.py") << source;
  }

  // A module of the environment's site-packages.
  void install_module(const std::string& name, const std::string& source) const {
    std::ofstream(site_ + "/" + name + ".py") << source;
  }

  RunResult commit(const harness::RunOptions& options = {}) const {
    // Copied so that cwd can be set: the commit takes place in this project whatever directory the
    // caller's options name.
    harness::RunOptions o = options;
    o.cwd = path();
    return harness::run({"git", "commit", "-qm", "change"}, o);
  }
  // A new file staged, so the next commit has something to run on.
  void stage(const std::string& name = "a.py") const {
    // The counter makes the content differ at each call (`x = 1`, then `x = 2`), so git has a
    // change to stage even when the file name is the same.
    write(name, "x = " + std::to_string(++edits_) + "\n");
    git({"add", name});
  }
  RunResult run(std::map<std::string, std::optional<std::string>> env = {}) const {
    // -v adds the log lines that say whether a step was served and why not; served() and the tests
    // look for them, and report() takes them out again.
    return harness::pondrik({"-v", "run"}, {.cwd = path(), .env = std::move(env)});
  }
  RunResult status() const { return harness::pondrik({"warm", "status"}, {.cwd = path()}); }

  // Runs once (which starts the server) and waits until it holds faketool,
  // then once more, served, so that a child is prepared ahead for the next
  // run: the tests' runs are served by prepared children.
  void warm_up() const {
    stage();
    // While this marker exists, the tool's sleep mode exits 0 at once, starting no grandchild and
    // writing no pids. Without it a warm-up would last as long as the sleep under test. The other
    // modes ignore it.
    write(".git/fake-warm-up", "");
    // The result is dropped on purpose: say and late exit non-zero, and the run is made for the
    // server it starts.
    run();
    bool up = false;
    // At most 300 pauses of 50 ms, 15 seconds, plus the time the status calls take.
    for (int i = 0; i < 300 && !up; ++i) {
      up = status().out.find("faketool") != std::string::npos;
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Not fatal, so the second half still runs and reports what it finds as well.
    if (!up) ADD_FAILURE() << "no server came up: " << status().out << "\n" << server_log();
    stage();  // new content: a run that passed is not run again
    run();
    ::unlink((path() + "/.git/fake-warm-up").c_str());
    for (int i = 0; i < 300; ++i) {
      const auto out = status().out;
      // All three conditions are needed: status may already list a prepared child while the server
      // is still importing or preparing another, and a run made then might not get the state the
      // tests rely on.
      if (out.find(" prepared (") != std::string::npos &&
          out.find("preparing") == std::string::npos &&
          out.find("importing") == std::string::npos) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "no child prepared: " << status().out << "\n" << server_log();
  }
  pid_t server_pid() const {
    // Takes the first pid listed, so it suits a project with one server. In `pid 412, ...` the 4
    // skips `pid ` and stoi stops at the comma. With no server listed the result is -1.
    const std::string out = status().out;
    const auto at = out.find("pid ");
    return at == std::string::npos ? -1 : std::stoi(out.substr(at + 4));
  }
  std::string server_log() const {
    std::string all;
    // Joins the logs of all servers the directory has known, in no fixed order, so callers search
    // the text and do not compare it.
    for (const auto& entry : fs::directory_iterator(path() + "/.git/pondrik-warm")) {
      if (entry.path().extension() == ".log")
        all += read(".git/pondrik-warm/" + entry.path().filename().string());
    }
    return all;
  }
  // The served child's pid and its grandchild's, once it has written them.
  const std::string& site() const { return site_; }
  // Reads to the end of the stream without asking for a size first, which also suits files under
  // /proc, whose size is reported as 0. A file that cannot be opened gives an empty string.
  static std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::string read_site(const std::string& name) const { return read_file(site_ + "/" + name); }
  std::pair<pid_t, pid_t> fake_pids() const {
    // Waits up to 500 times 20 ms, ten seconds. The tool writes a temporary file and renames it,
    // so once the name exists both pids are in it. A file left by an earlier run would be returned
    // at once, so tests unlink it before the run they watch.
    for (int i = 0; i < 500 && !exists(".git/fake-pids"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Without the file the stream is empty, both reads fail and both pids stay -1, which the
    // callers' ASSERT_GT catches.
    std::istringstream in(exists(".git/fake-pids") ? read(".git/fake-pids") : "");
    pid_t child = -1, grandchild = -1;
    in >> child >> grandchild;
    return {child, grandchild};
  }

 private:
  std::string site_;
  // Mutable because stage() is const, like the other helpers that change the repository on disk
  // but not this object's settings.
  mutable int edits_ = 0;
};

bool served(const RunResult& r) {
  return r.err.find("served by child") != std::string::npos;
}

// What the report says, without the log lines -v adds.
std::string report(const std::string& err) {
  std::istringstream in(err);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    // These lines must differ between a served and a started run, since they say which of the two
    // it was; left in, no two reports would compare equal.
    if (line.find("] [pondrik] [") != std::string::npos) continue;
    // The duration of the step is the one thing that may differ.
    const auto took = line.find(" (");
    // Cuts a header at its first ` (`: `== x failed (0.3s) ==` becomes `== x failed`. Lines that
    // do not start with `== ` are the tool's own output and are kept whole.
    if (line.starts_with("== ") && took != std::string::npos) line = line.substr(0, took);
    out += line + "\n";
  }
  return out;
}

TEST(Warm, AServedStepSaysExactlyWhatAStartedOneSays) {
  Project p("{ cmd = \"python -m faketool say\", warm = true }");
  p.warm_up();
  p.stage();
  // The started run goes first because it uses no server, and so leaves the prepared child for the
  // served run after it. Both see the same staged file; the tool fails, so the second run is not
  // skipped as already passed.
  const auto started = p.run({{"PONDRIK_WARM", "0"}});
  const auto warm = p.run();
  ASSERT_TRUE(served(warm)) << warm.err;
  EXPECT_NE(warm.err.find(", prepared ahead"), std::string::npos) << warm.err;
  EXPECT_FALSE(served(started)) << started.err;
  EXPECT_NE(started.err.find("tool servers are off (PONDRIK_WARM)"), std::string::npos);
  // The tool itself exits with 3, its default, and pondrik turns that into its own 1.
  EXPECT_EQ(warm.exit, 1);
  EXPECT_EQ(warm.exit, started.exit);
  EXPECT_EQ(report(warm.err), report(started.err));
  // One line shows that the child has the environment's prefix, the repository as its directory
  // and the staged file as its one argument.
  EXPECT_NE(warm.err.find("out v1 " + p.path() + "/.venv " + p.path() + " ['a.py']"),
            std::string::npos)
      << warm.err;
  EXPECT_NE(warm.err.find("err v1"), std::string::npos) << warm.err;

  // A passing tool lets the commit through, served.
  auto pass = p.commit({.env = {{"FAKE_EXIT", "0"}}});
  // By default the tool exits 3 and would block the commit, so success also shows that FAKE_EXIT
  // from the commit's environment reached the tool.
  EXPECT_EQ(pass.exit, 0) << pass.err;
  EXPECT_EQ(p.git({"show", "--name-only", "--format=", "HEAD"}), "a.py\n");

  // What status shows: the interpreter, what it imported, its memory, and
  // the child prepared for the next run once it is ready.
  auto status = p.status();
  // The runs above may have used up the prepared child, so the next one is given 200 times 25 ms,
  // five seconds, to appear.
  for (int i = 0; i < 200 && status.out.find(" prepared (") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    status = p.status();
  }
  EXPECT_NE(status.out.find(p.path() + "/.venv/bin/python  pid "), std::string::npos) << status.out;
  EXPECT_NE(status.out.find(" MB, served "), std::string::npos) << status.out;
  EXPECT_NE(status.out.find(", 1 child prepared ("), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("faketool"), std::string::npos) << status.out;
}

TEST(Warm, WhatIsNotServedIsStartedAndSaysWhy) {
  struct Case {
    std::string steps, top;
    std::map<std::string, std::optional<std::string>> env;
    std::string why;  // empty: served
  } cases[] = {
      // Not among the tested tools, and not opted in.
      {"\"python -m faketool say\"", "", {}, "`faketool` is not among the tools served"},
      // The step's own word wins over the top level's, either way.
      {"{ cmd = \"python -m faketool say\", warm = false }", "warm = true\n", {}, "not served"},
      {"{ cmd = \"python -m faketool say\", warm = true }", "warm = false\n", {}, ""},
      {"\"python -m faketool say\"", "warm = true\n", {}, ""},
      {"{ cmd = \"python -m faketool say\", warm = true }",
       "",
       {{"PONDRIK_WARM", "off"}},
       "tool servers are off (PONDRIK_WARM)"},
      {"{ cmd = \"python -X dev -m faketool say\", warm = true }",
       "",
       {},
       "only `python -m MODULE` is served"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.steps + " " + c.top);
    Project p(c.steps, c.top);
    // Only a case that should be served may be warmed up: in the others no server ever holds
    // faketool, and warm_up would wait out its time and fail.
    if (c.why.empty()) p.warm_up();
    p.stage();
    auto r = p.run(c.env);
    EXPECT_EQ(r.exit, 1) << r.err;
    EXPECT_NE(r.err.find("err v1"), std::string::npos) << r.err;
    EXPECT_EQ(served(r), c.why.empty()) << r.err;
    // Here `not served` is a mark and not a text to look for. A step that opts out itself gets no
    // `not served:` line at all, while the other refusals must give their reason.
    if (c.why == "not served") {
      EXPECT_EQ(r.err.find("not served:"), std::string::npos) << r.err;
    } else if (!c.why.empty()) {
      EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
    }
  }
}

TEST(Warm, AConsoleScriptOfTheEnvironmentIsServed) {
  Project p("{ cmd = \"faketool say\", warm = true }");
  // Shaped like the scripts an installer writes into an environment: a first line naming the
  // environment's Python, some imports, then the module run as __main__.
  p.write(".venv/bin/faketool",
          "#!" + p.path() +
              "/.venv/bin/python\n# -*- coding: utf-8 -*-\nimport re\nimport sys\n"
              "import runpy\nif __name__ == '__main__':\n"
              "    runpy.run_module('faketool', run_name='__main__')\n",
          0755);
  p.stage();
  p.warm_up();
  const auto started = p.run({{"PONDRIK_WARM", "0"}});
  const auto warm = p.run();
  EXPECT_TRUE(served(warm)) << warm.err;
  EXPECT_EQ(warm.exit, started.exit);
  EXPECT_EQ(report(warm.err), report(started.err));
  EXPECT_NE(warm.err.find("out v1"), std::string::npos) << warm.err;
}

TEST(Warm, ATimeoutKillsTheServedChildAndWhatItStarted) {
  Project p("{ cmd = \"python -m faketool sleep 30\", warm = true, timeout_s = 1 }");
  p.warm_up();
  ::unlink((p.path() + "/.git/fake-pids").c_str());
  p.stage();
  const auto r = p.run();
  EXPECT_EQ(r.exit, 1) << r.err;
  EXPECT_TRUE(served(r)) << r.err;
  EXPECT_NE(r.err.find(", prepared ahead"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("was killed after 1s"), std::string::npos) << r.err;
  const auto [child, grandchild] = p.fake_pids();
  // Has to be fatal and come first, since gone_within() takes -1 for a process that is gone and
  // would pass without having watched anything.
  ASSERT_GT(child, 0);
  // The tool and its grandchild both sleep for 30 seconds, so being gone within two means they
  // were killed and did not just finish.
  EXPECT_TRUE(gone_within(child, std::chrono::seconds(2)));
  EXPECT_TRUE(gone_within(grandchild, std::chrono::seconds(2)));
  // The server lives on and serves the next step.
  p.stage("b.py");
  auto next = p.run();
  EXPECT_TRUE(served(next)) << next.err;
}

TEST(Warm, AStoppedOrKilledPondrikLeavesNothingRunning) {
  // KILL cannot be caught, so in that case the child's end cannot depend on any clean-up code in
  // pondrik.
  for (const char* sig : {"INT", "TERM", "KILL"}) {
    SCOPED_TRACE(sig);
    Project p("{ cmd = \"python -m faketool sleep 30\", warm = true }");
    p.warm_up();
    ::unlink((p.path() + "/.git/fake-pids").c_str());
    p.stage();
    // The signal is sent once the pids file has content, when the child and its grandchild are
    // both running. The final wait keeps the shell from returning before pondrik has ended.
    const std::string script = fmt::format(
        "'{}' run & p=$!\n"
        "while [ ! -s .git/fake-pids ]; do sleep 0.01; done\n"
        "kill -{} $p; wait $p\n",
        harness::bin(), sig);
    auto r = harness::run({"/bin/sh", "-c", script}, {.cwd = p.path()});
    const auto [child, grandchild] = p.fake_pids();
    ASSERT_GT(child, 0) << r.err;
    EXPECT_TRUE(gone_within(child, std::chrono::seconds(3))) << r.err;
    EXPECT_TRUE(gone_within(grandchild, std::chrono::seconds(3))) << r.err;
    // The interrupted run must leave the user's staged change staged.
    EXPECT_EQ(p.git({"diff", "--cached", "--name-only"}), "a.py\n");
  }
}

TEST(Warm, AServerKilledMidStepFallsBackToTheSameVerdict) {
  Project p("{ cmd = \"python -m faketool sleep 1\", warm = true }");
  p.warm_up();
  // Read before the run, because the thread needs the pid while the step is still going.
  const pid_t server = p.server_pid();
  ASSERT_GT(server, 0);
  ::unlink((p.path() + "/.git/fake-pids").c_str());
  p.stage();
  // fake_pids() serves here as a signal that the tool has started; its one second of sleep leaves
  // time to kill the server in the middle of the step.
  std::thread killer([&] {
    p.fake_pids();
    ::kill(server, SIGKILL);
  });
  const auto r = p.run();
  // A std::thread destroyed while joinable ends the process, so no fatal assertion may stand
  // between its start and this join.
  killer.join();
  EXPECT_NE(r.err.find("started, not served: the tool server went away"), std::string::npos)
      << r.err;
  const auto started = p.run({{"PONDRIK_WARM", "0"}});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.exit, started.exit);
  // Equal reports also mean that nothing the lost child had printed is shown next to the output of
  // the second try.
  EXPECT_EQ(report(r.err), report(started.err));
  // The tool prints this after its sleep, so the started tool ran to its end.
  EXPECT_NE(r.err.find("done"), std::string::npos) << r.err;
}

TEST(Warm, AnUpgradedEnvironmentIsServedItsNewCode) {
  Project p("{ cmd = \"python -m faketool say\", warm = true }");
  p.warm_up();
  const pid_t old_server = p.server_pid();
  p.stage();
  EXPECT_NE(p.run().err.find("out v1"), std::string::npos);
  p.install_faketool("2.0", "v2");
  // The old server refuses, the step starts on the new code, a new server comes up.
  auto refused = p.run();
  EXPECT_NE(refused.err.find("out v2"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("refused: stale"), std::string::npos) << refused.err;
  // Between the two servers server_pid() is -1, so the loop waits for a pid that is both valid and
  // new, for 300 pauses of 50 ms at most.
  for (int i = 0; i < 300 && (p.server_pid() == old_server || p.server_pid() < 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone_within(old_server, std::chrono::seconds(5)));
  auto again = p.run();
  EXPECT_TRUE(served(again)) << again.err;
  EXPECT_NE(again.err.find("out v2"), std::string::npos) << again.err;
}

// Waits until the server has imported what it was told the tools import.
bool settled(const Project& p) {
  for (int i = 0; i < 300; ++i) {
    const auto out = p.status().out;
    // The pid is required because a status that lists no server has neither of the other words
    // either and would pass for settled.
    if (out.find("pid ") != std::string::npos && out.find("importing") == std::string::npos &&
        out.find("preparing") == std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(Warm, WhatAToolImportsLateIsImportedAheadButNeverTheProjectsOwnNorWhatWarns) {
  Project p("{ cmd = \"python -m faketool late\", warm = true }");
  // Three kinds of late import: lazystd is quiet and lies in site-packages, lazywarn lies there
  // too but warns when imported, and localmod belongs to the project.
  p.install_module("lazystd", "import os\nNAME = 'std'\n");
  p.install_module("lazywarn", "import warnings\nwarnings.warn('lazywarn is old')\n");
  // The project's own module says each time it is imported.
  p.write("localmod.py",
          "import os\nNAME = 'local'\n"
          "with open('.git/local-imports', 'a') as f:\n    f.write('%d\\n' % os.getpid())\n");
  p.warm_up();
  ::unlink((p.path() + "/.git/local-imports").c_str());
  p.stage();
  const auto first = p.run();
  // Must stand between the two runs: the first tells the server what was imported late, and the
  // second is to be served with that already imported.
  ASSERT_TRUE(settled(p)) << p.status().out;
  const auto status = p.status().out;
  const auto second = p.run();
  const auto started = p.run({{"PONDRIK_WARM", "0"}});
  EXPECT_TRUE(served(first)) << first.err;
  EXPECT_TRUE(served(second)) << second.err;
  EXPECT_NE(status.find("modules imported late"), std::string::npos) << status;
  EXPECT_NE(p.server_log().find("not importing lazywarn ahead"), std::string::npos)
      << p.server_log() << status << first.err;
  // The warning a fresh interpreter prints at the import, every time.
  EXPECT_NE(started.err.find("UserWarning: lazywarn is old"), std::string::npos) << started.err;
  EXPECT_EQ(report(first.err), report(started.err));
  EXPECT_EQ(report(second.err), report(started.err));
  // Every run imported the project's module itself, none took it from the server.
  std::istringstream imports(p.read(".git/local-imports"));
  std::set<std::string> pids;
  for (std::string line; std::getline(imports, line);) pids.insert(line);
  // The module appends the pid of the process that runs it. Three runs give three pids; had a
  // child inherited the module from the server, its line would be missing and the set would hold
  // two.
  EXPECT_EQ(pids.size(), 3u) << p.read(".git/local-imports");
  EXPECT_EQ(pids.count(std::to_string(p.server_pid())), 0u);
}

TEST(Warm, AModuleEditedInPlaceMakesTheServerStaleButAChangeOfModeDoesNot) {
  Project p("{ cmd = \"python -m faketool say\", warm = true }");
  p.warm_up();
  const pid_t server = p.server_pid();
  p.stage();
  // What a link followed by chmod, or a package manager's set-up, does.
  ASSERT_EQ(::chmod((p.site() + "/faketool.py").c_str(), 0600), 0);
  // A chmod changes the mode and the inode's change time but neither the content nor the
  // modification time, and the server must go on serving.
  const auto after_chmod = p.run();
  EXPECT_TRUE(served(after_chmod)) << after_chmod.err;
  EXPECT_EQ(p.server_pid(), server);
  // An editable install edited: no distribution changes, the module does.
  std::string source = p.read_site("faketool.py");
  // `"v3"` is as long as `"v1"`, so the file keeps its size and the change cannot be noticed by
  // size alone.
  source.replace(source.find("\"v1\""), 4, "\"v3\"");
  std::ofstream(p.site() + "/faketool.py", std::ios::trunc) << source;
  const auto after_edit = p.run();
  EXPECT_FALSE(served(after_edit)) << after_edit.err;
  EXPECT_NE(after_edit.err.find("refused: stale: " + p.site() + "/faketool.py changed"),
            std::string::npos)
      << after_edit.err;
  EXPECT_NE(after_edit.err.find("out v3"), std::string::npos) << after_edit.err;
}

TEST(Warm, WorktreesShareTheirEnvironmentsServerAndRepositoriesDoNot) {
  Project a("{ cmd = \"python -m faketool say\", warm = true }");
  a.warm_up();
  a.git({"worktree", "add", "-q", a.path() + "/linked"});
  a.write(".git/info/exclude", "linked/\n");
  const std::string linked = a.path() + "/linked";
  harness::run({"sh", "-c", "echo 'y = 1' > b.py && git add b.py"}, {.cwd = linked});
  auto in_linked = harness::pondrik({"-v", "run"}, {.cwd = linked});
  EXPECT_TRUE(served(in_linked)) << in_linked.err;
  // The main worktree's environment, so its server.
  EXPECT_NE(in_linked.err.find("out v1 " + a.path() + "/.venv " + linked), std::string::npos)
      << in_linked.err;
  const std::string status = a.status().out;
  // The first and the last match being the same one means status lists a single pid: the linked
  // worktree started no server of its own.
  EXPECT_EQ(status.find("pid "), status.rfind("pid ")) << status;

  Project b("{ cmd = \"python -m faketool say\", warm = true }");
  // Done before any server of b exists, so the one that comes up imports this text, and its output
  // cannot be mistaken for a's.
  b.install_faketool("1.0", "b's");
  b.warm_up();
  b.stage();
  auto in_b = b.run();
  EXPECT_TRUE(served(in_b)) << in_b.err;
  EXPECT_NE(in_b.err.find("out b's " + b.path() + "/.venv"), std::string::npos) << in_b.err;
  EXPECT_NE(a.server_pid(), b.server_pid());
}

TEST(Warm, AnotherUsersConnectionIsRefused) {
  // Only root may switch to another user id, which the client below needs, so elsewhere the test
  // is skipped and not failed.
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "needs root and setpriv to connect as another user";
  }
  Project p("{ cmd = \"python -m faketool say\", warm = true }");
  p.warm_up();
  std::string socket;
  for (const auto& entry : fs::directory_iterator(p.path() + "/.git/pondrik-warm")) {
    if (entry.path().extension() == ".sock") socket = entry.path();
  }
  ASSERT_FALSE(socket.empty());
  // Opened up, so that nothing but the server's own check stands in the way.
  ::chmod(p.path().c_str(), 0755);
  ::chmod((p.path() + "/.git").c_str(), 0755);
  ::chmod((p.path() + "/.git/pondrik-warm").c_str(), 0711);
  ::chmod(socket.c_str(), 0666);
  // Sends a 4-byte little-endian length and then the body. A server may close before or after the
  // client has sent; a reset, a broken pipe and an empty read all print the same `answer: b''`, so
  // the timing does not matter.
  const std::string client =
      "import socket, struct, sys\n"
      "s = socket.socket(socket.AF_UNIX)\n"
      "s.connect(sys.argv[1])\n"
      "body = b'pondrik-warm 1\\0status\\0'\n"
      "try:\n"
      "    s.sendall(struct.pack('<I', len(body)) + body)\n"
      "    print('answer:', s.recv(4096))\n"
      "except (ConnectionResetError, BrokenPipeError):\n"
      "    print(\"answer: b''\")\n";
  // Clearing the groups matters: the client would otherwise keep root's supplementary groups along
  // with its new user id.
  auto r = harness::run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                         "/usr/bin/python3", "-c", client, socket});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find("answer: b''"), std::string::npos) << r.out << r.err;
  EXPECT_NE(p.server_log().find("refused a connection from another user"), std::string::npos);
  // Nor does pondrik use a directory of servers others may enter.
  p.stage();
  // The directory still has mode 0711 from above, which is what this run must object to; the tool
  // is then started and its failure gives the exit status 1.
  auto run = p.run();
  EXPECT_FALSE(served(run)) << run.err;
  EXPECT_NE(run.err.find("open to other users"), std::string::npos) << run.err;
  EXPECT_EQ(run.exit, 1);
}

TEST(Warm, AServerHoldsNothingOpenOfTheCommitThatStartedIt) {
  // No warm_up() here: the run in the script must be the one that starts the server, or there
  // would be nothing to inherit.
  Project p("{ cmd = \"python -m faketool say\", warm = true }");
  p.stage();
  // The caller reads a pipe it also gave the commit as descriptor 9: the
  // server started on the way must not keep it open for its ten minutes.
  const std::string script =
      fmt::format("timeout 60 sh -c \"'{}' run 9>&1 | cat >/dev/null\"", harness::bin());
  auto r = harness::run({"/bin/sh", "-c", script}, {.cwd = p.path()});
  // cat ends when the last writer of the pipe has closed it. A server still holding descriptor 9
  // would keep cat waiting until timeout gives up after 60 seconds and exits with 124.
  EXPECT_NE(r.exit, 124) << "the caller waited for the server";
  for (int i = 0; i < 100 && p.server_pid() < 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Shows that a server did come up; without one the check above would prove nothing.
  EXPECT_GT(p.server_pid(), 0) << p.status().out;
}

TEST(Warm, StopEndsEveryServer) {
  Project p("{ cmd = \"python -m faketool say\", warm = true }");
  p.warm_up();
  const pid_t server = p.server_pid();
  // Its children prepared ahead go with it.
  std::istringstream listed(p.read_file(fmt::format("/proc/{}/task/{}/children", server, server)));
  std::vector<pid_t> prepared;
  for (pid_t pid; listed >> pid;) prepared.push_back(pid);
  // An empty list would let the loop over the prepared children below pass without checking one.
  EXPECT_FALSE(prepared.empty());
  auto stop = harness::pondrik({"warm", "stop"}, {.cwd = p.path()});
  EXPECT_EQ(stop.out, "stopped 1 tool server\n");
  EXPECT_TRUE(gone_within(server, std::chrono::seconds(5)));
  for (const pid_t pid : prepared) EXPECT_TRUE(gone_within(pid, std::chrono::seconds(5))) << pid;
  EXPECT_EQ(p.status().out, "no tool server is running\n");
}

}  // namespace
