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
// tick, which is exactly where status fields alone could miss a rewrite; with
// the file system's clock read through a stamped file and with ours alone.
TEST(Snapshot, ChangedFilesSeesEveryKindOfRewrite) {
  const Case cases[] = {
      {"untouched", [](const TempDir&) {}, false},
      {"read only", [](const TempDir& d) { std::ifstream(d / "f.py").get(); }, false},
      {"same size in place", [](const TempDir& d) { write_file(d / "f.py", "x = 2\n"); }, true},
      {"renamed over",
       [](const TempDir& d) {
         write_file(d / "tmp", "x = 3\n");
         std::rename((d / "tmp").c_str(), (d / "f.py").c_str());
       },
       true},
      // What `sed -i` and many formatters do to a file they leave as it was.
      {"renamed over with the same bytes",
       [](const TempDir& d) {
         write_file(d / "tmp", "x = 1\n");
         std::rename((d / "tmp").c_str(), (d / "f.py").c_str());
       },
       false},
      {"same bytes in place", [](const TempDir& d) { write_file(d / "f.py", "x = 1\n"); }, false},
      {"deleted", [](const TempDir& d) { ::unlink((d / "f.py").c_str()); }, true},
      {"mode", [](const TempDir& d) { ::chmod((d / "f.py").c_str(), 0755); }, true},
      {"grown", [](const TempDir& d) { write_file(d / "f.py", "x = 1\ny = 2\n"); }, true},
  };
  for (const bool stamped : {true, false}) {
    for (const Case& c : cases) {
      TempDir dir("snapshot");
      write_file(dir / "f.py", "x = 1\n");
      ::chmod((dir / "f.py").c_str(), 0644);
      write_file(dir / "clock", "");
      const Snapshot before =
          take_snapshot(dir.path(), {"f.py"}, stamped ? dir / "clock" : std::string());
      EXPECT_EQ(before.taken.stamp.has_value(), stamped);
      c.act(dir);
      const auto changed = changed_files(before);
      EXPECT_EQ(changed.size(), c.changed ? 1u : 0u) << c.what << (stamped ? " (stamped)" : "");
    }
  }
}

TEST(Snapshot, OnlyFilesNotYetBehindTheClockAreRacy) {
  constexpr std::int64_t S = 1'000'000'000;
  const SnapshotTime stamped{100 * S, SnapshotTime::Stamp{7, 100 * S}};
  const SnapshotTime other_device{100 * S, SnapshotTime::Stamp{8, 100 * S}};
  const SnapshotTime unstamped{100 * S, std::nullopt};
  const auto file = [](std::int64_t mtime, std::int64_t ctime) {
    FileState state;
    state.exists = true;
    state.dev = 7;
    state.mtime_ns = mtime;
    state.ctime_ns = ctime;
    return state;
  };
  struct Row {
    const char* what;
    FileState state;
    const SnapshotTime* taken;
    bool racy;
  };
  const Row rows[] = {
      {"changed a nanosecond before the stamp", file(100 * S - 1, 100 * S - 1), &stamped, false},
      {"changed in the stamp's tick", file(100 * S, 100 * S), &stamped, true},
      {"changed after the stamp", file(100 * S + 1, 100 * S + 1), &stamped, true},
      // A tool may set the modification time; the change time it cannot.
      {"modification time in the future", file(200 * S, 50 * S), &stamped, false},
      {"modification time put back", file(50 * S, 100 * S), &stamped, true},
      {"other device, inside the window", file(50 * S, 99 * S), &other_device, true},
      {"other device, older than the window", file(50 * S, 97 * S), &other_device, false},
      {"no stamp, inside the window", file(99 * S, 99 * S), &unstamped, true},
      {"no stamp, older than the window", file(97 * S, 97 * S), &unstamped, false},
      {"no stamp, modification time in the future", file(200 * S, 50 * S), &unstamped, true},
      {"missing", FileState{}, &unstamped, false},
  };
  for (const Row& row : rows) EXPECT_EQ(is_racy(row.state, *row.taken), row.racy) << row.what;
}

TEST(Snapshot, ALaterSnapshotCarriesOnFromTheFirst) {
  TempDir dir("snapshot");
  write_file(dir / "a.py", "x = 1\n");
  write_file(dir / "b.py", "x = 1\n");
  // No stamp and files just written: both are racy, so content decides.
  const Snapshot first = take_snapshot(dir.path(), {"a.py", "b.py"});
  ASSERT_TRUE(first.states[0].content_hash.has_value());
  write_file(dir / "a.py", "x = 2\n");
  Snapshot second = take_snapshot(dir.path(), {"a.py", "b.py"});
  EXPECT_EQ(changed_between(first, second), (std::vector<std::string>{"a.py"}));
  // The second snapshot is the starting point of the next comparison.
  write_file(dir / "b.py", "x = 3\n");
  Snapshot third = take_snapshot(dir.path(), {"a.py", "b.py"});
  EXPECT_EQ(changed_between(second, third), (std::vector<std::string>{"b.py"}));
}

TEST(Snapshot, OldFilesAreJudgedByStatusAndOrderIsKept) {
  TempDir dir("snapshot");
  for (const char* name : {"a.py", "b.py", "c.py"}) write_file(dir / name, "x = 1\n");
  for (const char* name : {"a.py", "b.py", "c.py"}) {
    const timespec old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ::utimensat(AT_FDCWD, (dir / name).c_str(), old, 0);
  }
  Snapshot before = take_snapshot(dir.path(), {"c.py", "a.py", "missing.py", "b.py"});
  // As files changed long ago would be: no content to fall back on, so the
  // status fields alone must tell.
  for (auto& state : before.states) state.content_hash.reset();
  write_file(dir / "a.py", "x = 3\n");
  write_file(dir / "c.py", "x = 4\n");
  write_file(dir / "missing.py", "now here\n");
  EXPECT_EQ(changed_files(before), (std::vector<std::string>{"c.py", "a.py", "missing.py"}));
}

TEST(Snapshot, SymbolicLinksAreNotFollowed) {
  TempDir dir("snapshot");
  write_file(dir / "target.py", "x = 1\n");
  ASSERT_EQ(::symlink("target.py", (dir / "link.py").c_str()), 0);
  const Snapshot before = take_snapshot(dir.path(), {"link.py"});
  write_file(dir / "target.py", "x = 22\n");
  EXPECT_TRUE(changed_files(before).empty());
}

}  // namespace
}  // namespace pondrik
