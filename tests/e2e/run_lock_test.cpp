// The run lock through real `git commit`s: one run at a time, and no lock file
// left behind to shut out the next user of the work tree.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace fs = std::filesystem;

namespace {

constexpr uid_t NOBODY = 65534;

// Rewrites `x = 1` to `x = 100`, as a formatter would.
constexpr const char* FIXER =
    "for f; do grep -q '^x = 1$' \"$f\" && sed -i 's/^x = 1$/x = 100/' \"$f\"; done\n"
    "exit 0\n";

const std::string BEFORE = "a = 0\nb = 0\nc = 0\n";
const std::string STAGED = "x = 1\nb = 0\nc = 0\n";
const std::string FIXED = "x = 100\nb = 0\nc = 0\n";

// A repository with the hook installed and a.py partially staged: the
// commit sets the unstaged line aside and puts it back, so the whole
// transaction runs.
class Repo : public harness::Scratch {
 public:
  Repo() {
    git_init();
    make_venv();
    // A copy, not a link: another user must be able to run it, wherever the
    // build tree is.
    fs::copy_file(harness::bin(), path() + "/.venv/bin/pondrik");
    tool("fixer", FIXER);
    write(".gitignore", ".venv/\n");
    write("pyproject.toml", "[tool.pondrik]\nfix = [\"fixer\"]\ncheck = []\n");
    write("a.py", BEFORE);
    auto r = harness::pondrik({"install"}, {.cwd = path()});
    EXPECT_EQ(r.exit, 0) << r.err;
    git({"add", ".gitignore", "pyproject.toml", "hooks", "a.py"});
    git({"commit", "-qm", "init", "--no-verify"});
    write("a.py", STAGED + "y = 2\n");
    write(".git/blob", STAGED);
    const std::string id = git({"hash-object", "-w", ".git/blob"});
    git({"update-index", "--cacheinfo", "100644," + id.substr(0, id.size() - 1) + ",a.py"});
  }

  // Hands the whole repository to `nobody`, as a checkout of that user's.
  void give_to_nobody() const {
    for (const auto& entry : fs::recursive_directory_iterator(path())) {
      ASSERT_EQ(::lchown(entry.path().c_str(), NOBODY, NOBODY), 0) << entry.path();
    }
    ASSERT_EQ(::chown(path().c_str(), NOBODY, NOBODY), 0);
  }

  // `git commit` as `nobody`.
  harness::RunResult commit_as_nobody() const {
    return harness::run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", "git",
                         "commit", "-m", "change"},
                        {.cwd = path(), .env = {{"HOME", path()}}});
  }

  // A lock file that root's run left behind: killed, or an older pondrik.
  void root_lock_file(mode_t mode) const {
    write(".git/pondrik.lock", "4242\n", mode);
    const std::string lock = *this / ".git/pondrik.lock";
    ASSERT_EQ(::chown(lock.c_str(), 0, 0), 0);
    struct stat st {};
    ASSERT_EQ(::stat(lock.c_str(), &st), 0);
    ASSERT_EQ(st.st_uid, 0u);
  }

  void expect_committed() const {
    // Root's git would take a checkout of nobody's for dubious.
    EXPECT_EQ(git({"-c", "safe.directory=*", "show", "HEAD:a.py"}), FIXED);
    EXPECT_EQ(read("a.py"), FIXED + "y = 2\n");
    EXPECT_FALSE(exists(".git/pondrik-journal"));
    EXPECT_FALSE(exists(".git/pondrik.lock")) << "a lock file outlived the run";
  }
};

bool can_switch_user() {
  return ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0;
}

TEST(RunLock, NoLockFileOutlivesACommit) {
  Repo repo;
  auto r = harness::run({"git", "commit", "-m", "change"}, {.cwd = repo.path()});
  ASSERT_EQ(r.exit, 0) << r.err;
  repo.expect_committed();
}

// Root's run (sudo git commit, a dev container) ended without removing its
// lock file: the owner of the repository commits all the same, whether the
// file is one they can read or not.
TEST(RunLock, ALockFileRootLeftDoesNotShutTheOwnerOut) {
  if (!can_switch_user()) GTEST_SKIP() << "needs root and setpriv";
  for (const mode_t mode : {0600, 0644}) {
    SCOPED_TRACE(mode);
    Repo repo;
    repo.give_to_nobody();
    repo.root_lock_file(mode);
    auto r = repo.commit_as_nobody();
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.err.find("pondrik.lock"), std::string::npos) << r.err;
    repo.expect_committed();
  }
}

// While root's run holds a lock file the owner cannot even open, the owner's
// commit waits for it instead of running beside it.
TEST(RunLock, TheOwnerWaitsForARootRunItCannotOpenTheLockOf) {
  if (!can_switch_user()) GTEST_SKIP() << "needs root and setpriv";
  Repo repo;
  repo.give_to_nobody();
  repo.root_lock_file(0600);
  const std::string lock_path = repo / ".git/pondrik.lock";
  const int held = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // The fixer says whether root's run was over when it ran.
  repo.tool("fixer", std::string("[ -e .git/released ] || echo too-early > .git/order\n") + FIXER);

  auto commit = std::async(std::launch::async, [&] { return repo.commit_as_nobody(); });
  EXPECT_EQ(commit.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout)
      << "the commit did not wait";
  repo.write(".git/released", "");
  ::close(held);
  auto r = commit.get();
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_FALSE(repo.exists(".git/order")) << "a fixer ran while root's run held the lock";
  repo.expect_committed();
}

}  // namespace
