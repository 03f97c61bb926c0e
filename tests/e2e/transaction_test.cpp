// The work-tree transaction stopped at every point it can be stopped, in a
// real repository: whatever the point, the next run leaves every byte the user
// had either staged or in the work tree, and no journal behind.

#include "transaction.hpp"

#include <unistd.h>

#include <stdexcept>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace pondrik {
namespace {

using harness::Scratch;

const std::string BASE = "a = 0\nb = 0\nc = 0\nd = 0\ne = 0\nf = 0\ng = 0\n";
const std::string STAGED = "a = 1\nb = 0\nc = 0\nd = 0\ne = 0\nf = 0\ng = 0\n";
// The user's unstaged edit sits four lines below the staged one.
const std::string USERS = "a = 1\nb = 0\nc = 0\nd = 0\ne = 0\nf = 0\ng = 0\nh = 2\n";
const std::string FIXED = "a = 100\nb = 0\nc = 0\nd = 0\ne = 0\nf = 0\ng = 0\n";
const std::string MERGED = "a = 100\nb = 0\nc = 0\nd = 0\ne = 0\nf = 0\ng = 0\nh = 2\n";

struct Stopped : std::runtime_error {
  Stopped() : std::runtime_error("stopped") {}
};

class Fixture : public Scratch {
 public:
  Fixture() {
    git_init();
    for (const char* name : {"p.py", "q.py"}) write(name, BASE);
    write("whole.py", BASE);
    git({"add", "."});
    git({"commit", "-qm", "init"});
    for (const char* name : {"p.py", "q.py"}) {
      write(name, STAGED);
      git({"add", name});
      write(name, USERS);
    }
    write("whole.py", STAGED);
    git({"add", "whole.py"});
    repo = *locate_repo(path());
  }
  RepoInfo repo;
};

// Runs the whole transaction, the fixers being a rewrite of the first line,
// with a stop thrown at the `stop_at`-th point. Returns whether it got that
// far.
bool run_until(Fixture& f, int stop_at) {
  int point = 0;
  const auto seam = [&](std::string_view) {
    if (point++ == stop_at) throw Stopped();
  };
  try {
    auto staged = staged_files(f.path(), true);
    if (!staged) throw std::runtime_error(staged.error().render());
    auto tx = Transaction::begin(f.repo, staged->python, seam);
    if (!tx) throw std::runtime_error(tx.error().render());
    if (auto r = tx->fixers_starting(); !r) throw std::runtime_error(r.error().render());
    for (const char* name : {"p.py", "q.py", "whole.py"}) {
      EXPECT_EQ(f.read(name), STAGED) << "the tools see the staged content";
      f.write(name, FIXED);
      seam("a fixer wrote");
    }
    if (auto r = tx->fixers_done(); !r) throw std::runtime_error(r.error().render());
    auto back = tx->finish();
    if (!back) throw std::runtime_error(back.error().render());
    EXPECT_TRUE(back->conflicts.empty());
    EXPECT_TRUE(back->changed.empty());
  } catch (const Stopped&) {
    return true;
  }
  return false;
}

TEST(Transaction, AStopAtAnyPointLosesNoByteAndTheNextRunSettlesIt) {
  int points = 0;
  for (int stop_at = 0;; ++stop_at) {
    SCOPED_TRACE(stop_at);
    Fixture f;
    const bool stopped = run_until(f, stop_at);
    auto recovered = recover_journal(f.repo);
    ASSERT_TRUE(recovered) << recovered.error().render();
    EXPECT_FALSE(f.exists(".git/pondrik-journal"));
    for (const char* name : {"p.py", "q.py"}) {
      const std::string now = f.read(name);
      const std::string index = f.git({"show", std::string(":") + name});
      // The user's unstaged line is there exactly once, and the staged change
      // is staged, fixed or not.
      EXPECT_TRUE(now == USERS || now == MERGED) << name << ":\n" << now;
      EXPECT_TRUE(index == STAGED || index == FIXED) << name << ":\n" << index;
      if (now == MERGED) {
        EXPECT_EQ(index, FIXED);
      }
    }
    EXPECT_TRUE(f.read("whole.py") == STAGED || f.read("whole.py") == FIXED);
    if (!stopped) {
      EXPECT_EQ(f.read("p.py"), MERGED);
      EXPECT_EQ(f.git({"show", ":p.py"}), FIXED);
      break;
    }
    ++points;
  }
  // journal, two files set aside, three fixer writes, fixes recorded,
  // restaged, merge recorded, two files put back.
  EXPECT_EQ(points, 11);
}

TEST(Transaction, RecoveryDecidesByTheBytes) {
  Fixture f;
  ASSERT_TRUE(run_until(f, 3));  // stopped after the fixers' rewrite was recorded
  // p.py already holds the user's bytes again; q.py holds the fixers' rewrite.
  f.write("p.py", USERS);
  auto recovered = recover_journal(f.repo);
  ASSERT_TRUE(recovered) << recovered.error().render();
  EXPECT_EQ(f.read("p.py"), USERS);
  EXPECT_EQ(f.read("q.py"), USERS);
  // Running it again finds nothing to do.
  auto again = recover_journal(f.repo);
  ASSERT_TRUE(again) << again.error().render();
  EXPECT_EQ(*again, "");
}

TEST(Transaction, ADamagedManifestIsKeptNotActedOn) {
  Fixture f;
  ASSERT_TRUE(run_until(f, 1));  // one file set aside
  f.write(".git/pondrik-journal/manifest", "pondrik journal 1\n2\0cut", 0600);
  auto recovered = recover_journal(f.repo);
  ASSERT_FALSE(recovered);
  EXPECT_EQ(recovered.error().kind, ErrorKind::Refusal);
  EXPECT_NE(recovered.error().render().find("cannot be read"), std::string::npos)
      << recovered.error().render();
  EXPECT_FALSE(f.exists(".git/pondrik-journal"));
  EXPECT_TRUE(f.exists(".git/pondrik-kept"));
  EXPECT_EQ(f.read("p.py"), STAGED) << "nothing is written from a manifest that cannot be read";
}

TEST(Transaction, ConflictsPutEverythingBackAndNameTheLines) {
  Fixture f;
  f.write("p.py", "a = 1  # mine\nb = 0\nc = 0\nd = 0\ne = 0\nf = 0\ng = 0\n");
  const std::string mine = f.read("p.py");
  const std::string index_before = f.git({"ls-files", "-s"});
  auto staged = staged_files(f.path(), true);
  ASSERT_TRUE(staged);
  auto tx = Transaction::begin(f.repo, staged->python);
  ASSERT_TRUE(tx) << tx.error().render();
  ASSERT_TRUE(tx->fixers_starting());
  for (const char* name : {"p.py", "q.py", "whole.py"}) f.write(name, FIXED);
  ASSERT_TRUE(tx->fixers_done());
  auto back = tx->finish();
  ASSERT_TRUE(back) << back.error().render();
  ASSERT_EQ(back->conflicts.size(), 1u);
  EXPECT_EQ(conflicts_text(back->conflicts), "p.py (line 1)");
  EXPECT_EQ(f.read("p.py"), mine);
  EXPECT_EQ(f.read("q.py"), USERS);
  EXPECT_EQ(f.read("whole.py"), STAGED);
  EXPECT_EQ(f.git({"ls-files", "-s"}), index_before);
  EXPECT_FALSE(f.exists(".git/pondrik-journal"));
}

TEST(Transaction, ManifestRoundTripsAndRefusesAnythingCut) {
  JournalEntry user{"dir/a b.py", false, 0644, std::string(32, 'a'), {std::string(32, 'b')}, ""};
  JournalEntry absent{
      "new\n.py",          true, 0755, "", {std::string(32, 'c'), std::string(32, 'd')},
      std::string(32, 'e')};
  const std::string bytes = encode_manifest({user, absent});
  auto back = decode_manifest(bytes);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].path, "dir/a b.py");
  EXPECT_EQ((*back)[0].user_mode, 0644u);
  EXPECT_EQ((*back)[1].ours.size(), 2u);
  EXPECT_TRUE((*back)[1].user_absent);
  EXPECT_EQ((*back)[1].final_hash, std::string(32, 'e'));
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    EXPECT_FALSE(decode_manifest(bytes.substr(0, cut))) << cut;
  }
  EXPECT_EQ(judge_file(user, std::string(32, 'a')), FileVerdict::Users);
  EXPECT_EQ(judge_file(user, std::string(32, 'b')), FileVerdict::Ours);
  EXPECT_EQ(judge_file(user, std::string(32, 'f')), FileVerdict::Foreign);
  EXPECT_EQ(judge_file(user, ""), FileVerdict::Foreign);
  EXPECT_EQ(judge_file(absent, ""), FileVerdict::Users);
  EXPECT_EQ(judge_file(absent, std::string(32, 'd')), FileVerdict::Ours);
  EXPECT_EQ(judge_file(absent, std::string(32, 'e')), FileVerdict::Final);
}

}  // namespace
}  // namespace pondrik
