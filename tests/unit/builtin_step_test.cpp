// Built-in steps over files in a directory: what they read, and what they
// write, with the run's store of bytes read once.

#include "builtin_step.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "file_bytes.hpp"
#include "temp_dir.hpp"

namespace pondrik {
namespace {

void write_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string read_back(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

Step builtin(std::string id) {
  Step step;
  step.name = id;
  step.argv = {id};
  step.builtin = std::move(id);
  return step;
}

// The fixers trust the run's last look at a file, but never write on its word
// alone: a file saved since is read again, and the user's save is what they
// fix.
TEST(BuiltinStep, AFixerReadsAgainAFileSavedSinceTheRunLastLookedAtIt) {
  TempDir dir;
  const std::string file = dir.path() + "/a.md";
  write_file(file, "a \n");
  write_file(dir.path() + "/clock", "");
  ::usleep(20'000);  // changed before the run's stamp: what was read stays good
  FileBytes store(dir.path(), dir.path() + "/clock");
  ASSERT_NE(store.bytes("a.md"), nullptr);
  ASSERT_TRUE(store.last_seen("a.md").has_value());
  write_file(file, "a \nb\n");  // the user saves

  CommitFactsReader facts(dir.path());
  facts.use(&store);
  const Step step = builtin("trailing-whitespace");
  const auto outcome = run_builtin_step(dir.path(), step, {"a.md"}, Phase::Fix, facts);
  EXPECT_EQ(read_back(file), "a\nb\n");
  EXPECT_EQ(outcome.rewrote, std::vector<std::string>{"a.md"});
}

// A check judges the bytes the run last looked at, without looking again.
TEST(BuiltinStep, ACheckJudgesTheBytesTheRunLastLookedAt) {
  TempDir dir;
  write_file(dir.path() + "/a.py", "print(1)\n");
  write_file(dir.path() + "/clock", "");
  ::usleep(20'000);
  FileBytes store(dir.path(), dir.path() + "/clock");
  ASSERT_NE(store.bytes("a.py"), nullptr);
  CommitFactsReader facts(dir.path());
  facts.use(&store);
  Step step = builtin("pygrep");
  step.pattern = R"(print\()";
  const auto outcome = run_builtin_step(dir.path(), step, {"a.py"}, Phase::Check, facts);
  EXPECT_EQ(outcome.output, "a.py:1: print(1)\n");
  EXPECT_EQ(outcome.exit, 1);
}

// Each step reports in its own list's order, whatever the others of the
// batch were given; a path listed twice is looked at once.
TEST(BuiltinStep, EachStepOfABatchReportsOnItsOwnFilesInTheirOrder) {
  TempDir dir;
  for (const char* name : {"a", "b", "c"}) {
    write_file(dir.path() + "/" + name + ".py", std::string("TODO ") + name + "\n");
  }
  CommitFactsReader facts(dir.path());
  Step one = builtin("pygrep");
  one.pattern = "TODO";
  Step two = one;
  const std::vector<std::string> all{"a.py", "b.py", "c.py"};
  const std::vector<std::string> some{"c.py", "a.py", "c.py"};
  auto out = run_builtin_steps(dir.path(), {{&one, &all}, {&two, &some}}, Phase::Check, facts);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].output, "a.py:1: TODO a\nb.py:1: TODO b\nc.py:1: TODO c\n");
  EXPECT_EQ(out[1].output, "c.py:1: TODO c\na.py:1: TODO a\n");
  out = run_builtin_steps(dir.path(), {{&two, &some}}, Phase::Check, facts);
  EXPECT_EQ(out[0].output, "c.py:1: TODO c\na.py:1: TODO a\n");
}

}  // namespace
}  // namespace pondrik
