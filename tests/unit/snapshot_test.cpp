// Telling which files a tool rewrote.

#include "snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace pondrik {
namespace {

void write_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

struct Case {
  const char* what;
  std::function<void(const TempDir&)> act;
  bool changed;
};

// Each action happens right after the snapshot, well inside one timestamp
// tick, which is exactly where status fields alone could miss a rewrite.
TEST(Snapshot, ChangedFilesSeesEveryKindOfRewrite) {
  const Case cases[] = {
      {"untouched", [](const TempDir&) {}, false},
      {"read only", [](const TempDir& d) { std::ifstream(d / "f.py").get(); }, false},
      {"same size in place", [](const TempDir& d) { write_file(d / "f.py", "x = 2\n"); }, true},
      {"renamed over",
       [](const TempDir& d) {
         write_file(d / "tmp", "x = 1\n");
         std::rename((d / "tmp").c_str(), (d / "f.py").c_str());
       },
       true},
      {"deleted", [](const TempDir& d) { ::unlink((d / "f.py").c_str()); }, true},
      {"mode", [](const TempDir& d) { ::chmod((d / "f.py").c_str(), 0755); }, true},
      {"grown", [](const TempDir& d) { write_file(d / "f.py", "x = 1\ny = 2\n"); }, true},
  };
  for (const Case& c : cases) {
    TempDir dir("snapshot");
    write_file(dir / "f.py", "x = 1\n");
    ::chmod((dir / "f.py").c_str(), 0644);
    const Snapshot before = take_snapshot(dir.path(), {"f.py"});
    c.act(dir);
    const auto changed = changed_files(dir.path(), before);
    EXPECT_EQ(changed.size(), c.changed ? 1u : 0u) << c.what;
  }
}

TEST(Snapshot, OldFilesAreJudgedByStatusAndOrderIsKept) {
  TempDir dir("snapshot");
  for (const char* name : {"a.py", "b.py", "c.py"}) write_file(dir / name, "x = 1\n");
  // Old enough that no content is hashed: status fields alone decide.
  for (const char* name : {"a.py", "b.py", "c.py"}) {
    const timespec old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ::utimensat(AT_FDCWD, (dir / name).c_str(), old, 0);
  }
  const Snapshot before = take_snapshot(dir.path(), {"c.py", "a.py", "missing.py", "b.py"});
  EXPECT_FALSE(before.states[0].content_hash.has_value());
  write_file(dir / "a.py", "x = 3\n");
  write_file(dir / "c.py", "x = 4\n");
  write_file(dir / "missing.py", "now here\n");
  EXPECT_EQ(changed_files(dir.path(), before),
            (std::vector<std::string>{"c.py", "a.py", "missing.py"}));
}

TEST(Snapshot, SymbolicLinksAreNotFollowed) {
  TempDir dir("snapshot");
  write_file(dir / "target.py", "x = 1\n");
  ASSERT_EQ(::symlink("target.py", (dir / "link.py").c_str()), 0);
  const Snapshot before = take_snapshot(dir.path(), {"link.py"});
  write_file(dir / "target.py", "x = 22\n");
  EXPECT_TRUE(changed_files(dir.path(), before).empty());
}

}  // namespace
}  // namespace pondrik
