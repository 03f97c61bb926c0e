// Files read once for the run: bytes are handed out again only while the
// file cannot have changed since they were read.

#include "file_bytes.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace pondrik {
namespace {

void write_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string text(const std::shared_ptr<const std::string>& bytes) {
  return bytes ? *bytes : std::string("<none>");
}

TEST(FileBytes, BytesReadBeforeTheStampAreHandedOutAgainUntilTheStatusMoves) {
  TempDir dir;
  write_file(dir.path() + "/a.py", "one\n");
  write_file(dir.path() + "/clock", "");
  // The file was last changed before the run's stamp, the clock file's.
  ::usleep(20'000);
  FileBytes bytes(dir.path(), dir.path() + "/clock");
  const FileState first = status_of(dir.path() + "/a.py");
  EXPECT_EQ(text(bytes.bytes("a.py", first)), "one\n");
  // The last look at it stands, with the status it was read under.
  auto seen = bytes.last_seen("a.py");
  ASSERT_TRUE(seen.has_value());
  EXPECT_TRUE(seen->state.same_status(first));
  EXPECT_EQ(text(seen->bytes), "one\n");
  EXPECT_FALSE(bytes.last_seen("b.py").has_value());
  // Asked with the status it had then, the bytes come from memory, without
  // a read: gone from the disk, they are still handed out.
  ASSERT_EQ(::unlink((dir.path() + "/a.py").c_str()), 0);
  EXPECT_EQ(text(bytes.bytes("a.py", first)), "one\n");
  // Any other status is read again.
  write_file(dir.path() + "/a.py", "two\n");
  EXPECT_EQ(text(bytes.bytes("a.py")), "two\n");
  // A look that may be a moment late gets what was last read, without
  // looking at the file; an unread file has nothing held.
  write_file(dir.path() + "/a.py", "three\n");
  EXPECT_EQ(text(bytes.held("a.py")), "two\n");
  EXPECT_EQ(text(bytes.held("b.py")), "<none>");
  // What pondrik wrote itself is forgotten.
  const FileState second = status_of(dir.path() + "/a.py");
  bytes.forget("a.py");
  EXPECT_EQ(text(bytes.held("a.py")), "<none>");
  EXPECT_FALSE(bytes.last_seen("a.py").has_value());
  ASSERT_EQ(::unlink((dir.path() + "/a.py").c_str()), 0);
  EXPECT_EQ(text(bytes.bytes("a.py", second)), "<none>");
}

TEST(FileBytes, AFileChangedAfterTheStampIsAlwaysReadAgain) {
  TempDir dir;
  write_file(dir.path() + "/clock", "");
  write_file(dir.path() + "/other", "x");
  FileBytes bytes(dir.path(), dir.path() + "/clock");
  EXPECT_EQ(text(bytes.bytes("other")), "x");  // the stamp is taken here
  // Changed inside the stamp's tick: a rewrite of the same size could keep
  // every status field, so the same status proves nothing.
  write_file(dir.path() + "/racy.py", "one\n");
  const FileState racy = status_of(dir.path() + "/racy.py");
  EXPECT_EQ(text(bytes.bytes("racy.py", racy)), "one\n");
  EXPECT_FALSE(bytes.last_seen("racy.py").has_value());
  write_file(dir.path() + "/racy.py", "two\n");
  EXPECT_EQ(text(bytes.bytes("racy.py", racy)), "two\n");
}

TEST(FileBytes, OnlyRegularFilesWithinTheLimitAreRead) {
  TempDir dir;
  write_file(dir.path() + "/big", std::string(100, 'x'));
  ASSERT_EQ(::mkdir((dir.path() + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("big", (dir.path() + "/link").c_str()), 0);
  FileBytes bytes(dir.path(), "");
  EXPECT_EQ(text(bytes.bytes("big", 99)), "<none>");
  EXPECT_EQ(text(bytes.bytes("big", 100)).size(), 100u);
  EXPECT_EQ(text(bytes.bytes("sub")), "<none>");
  EXPECT_EQ(text(bytes.bytes("link")), "<none>");
  EXPECT_EQ(text(bytes.bytes("missing")), "<none>");
}

}  // namespace
}  // namespace pondrik
