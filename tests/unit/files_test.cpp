#include "files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace pondrik {
namespace {

namespace fs = std::filesystem;

TEST(WriteAll, ReportsTheBareErrorAndHowMuchGotOut) {
  Fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.valid());
  std::size_t written = 99;
  const auto r = write_all(full.get(), "abc", &written);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "No space left on device (os error 28)");
  EXPECT_EQ(written, 0u);

  // More than a pipe takes in one write on a non-blocking end: the loop must go on.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  Fd read_end(fds[0]), write_end(fds[1]);
  const std::string data(200000, 'x');
  ASSERT_GE(::fcntl(read_end.get(), F_SETFL, O_NONBLOCK), 0);
  ASSERT_GE(::fcntl(write_end.get(), F_SETFL, O_NONBLOCK), 0);
  const auto blocked = write_all(write_end.get(), data, &written);
  ASSERT_FALSE(blocked);
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, data.size());
  // What did get out is exactly what the reader sees.
  write_end.reset();
  const auto got = read_all(read_end.get());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), written);
}

TEST(ReadAll, ReadsFilesAndDescriptorsWithoutASize) {
  TempDir dir{"pondrik-fd"};
  const std::string content(20000, 'y');
  std::ofstream(dir / "file", std::ios::binary) << content;
  Fd file(::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file.valid());
  EXPECT_EQ(read_all(file.get()), content);

  // A pipe has no size, so the buffer has to grow as the data comes.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  Fd read_end(fds[0]), write_end(fds[1]);
  ASSERT_TRUE(write_all(write_end.get(), content));
  write_end.reset();
  EXPECT_EQ(read_all(read_end.get()), content);

  // An empty FIFO with a writer still attached reads as empty instead of blocking.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  Fd fifo(::open((dir / "fifo").c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  ASSERT_TRUE(fifo.valid());
  Fd writer(::open((dir / "fifo").c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK));
  ASSERT_TRUE(writer.valid());
  EXPECT_EQ(read_all(fifo.get()), "");

  Fd directory(::open(dir.path().c_str(), O_RDONLY | O_CLOEXEC));
  const auto r = read_all(directory.get());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "Is a directory (os error 21)");
}

TEST(CreateDirectories, MakesMissingParentsAndAcceptsWhatIsThere) {
  TempDir dir{"pondrik-fd"};
  ASSERT_TRUE(create_directories(dir / "a/b/c/"));
  EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
  EXPECT_TRUE(create_directories(dir / "a/b"));  // already there
  EXPECT_TRUE(create_directories("/"));

  std::ofstream(dir / "file") << "";
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {dir / "file", "File exists (os error 17)"},
      {dir / "file/sub", "Not a directory (os error 20)"},
      {dir / "a/file/x/y", ""},
  };
  for (const auto& c : cases) {
    const auto r = create_directories(c.path);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.path << ": " << r.error().render();
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().render(), c.error) << c.path;
    }
  }
}

TEST(JoinPath, AddsOneSlashWhereNeeded) {
  EXPECT_EQ(join_path("/repo", "pyproject.toml"), "/repo/pyproject.toml");
  EXPECT_EQ(join_path("/repo/", "a/b"), "/repo/a/b");
  EXPECT_EQ(join_path("", "hooks/pre-commit"), "hooks/pre-commit");
  EXPECT_EQ(join_path("/", "x"), "/x");
}

TEST(ParentDirectory, IgnoresTrailingSlashes) {
  const struct {
    std::string_view path, parent;
  } cases[] = {
      {"/repo/.git/t.jsonl", "/repo/.git"},
      {"/t.jsonl", "/"},
      {"/", "/"},
      {"a/b/", "a"},
      {"name", "."},
      {"a//b", "a/"},
  };
  for (const auto& c : cases) EXPECT_EQ(parent_directory(c.path), c.parent) << c.path;
}

TEST(PathParts, DropOnlyWhatNamesNothing) {
  using V = std::vector<std::string_view>;
  const struct {
    std::string_view path;
    PathParts parts;
  } cases[] = {
      {"/a//b/./c/", {true, V{"a", "b", "c"}}},
      {"a/../b", {false, V{"a", "..", "b"}}},
      {"", {false, V{}}},
      {"/", {true, V{}}},
      {"./.", {false, V{}}},
  };
  for (const auto& c : cases) EXPECT_EQ(path_parts(c.path), c.parts) << c.path;
}

class FindExecutable : public ::testing::Test {
 protected:
  void file(const std::string& rel, fs::perms mode) {
    fs::create_directories(fs::path(dir_ / rel).parent_path());
    std::ofstream(dir_ / rel) << "#!/bin/sh\n";
    fs::permissions(dir_ / rel, mode);
  }
  std::string p(const std::string& rel) { return dir_ / rel; }
  TempDir dir_{"pondrik-files"};
};

TEST_F(FindExecutable, FindsTheFirstExecutableAndReportsWhyNoneQualified) {
  file("a/tool", fs::perms(0644));  // present but not executable
  file("b/tool", fs::perms(0755));
  fs::create_directories(dir_ / "c/dir-tool");
  const auto find = [](std::string_view word, const std::string& path, const std::string& cwd) {
    return find_executable(ProgramName{word}, SearchPath{path}, WorkDir{cwd});
  };
  EXPECT_EQ(find("tool", p("a") + ":" + p("b"), "").value(), p("b/tool"));
  EXPECT_EQ(find("tool", p("a"), "").error().render(), os_error_text(EACCES));
  EXPECT_EQ(find("missing", p("a") + ":" + p("b"), "").error().render(), os_error_text(ENOENT));
  EXPECT_EQ(find("dir-tool", p("c"), "").error().render(), os_error_text(ENOENT));
  // An empty entry, and a relative one, are taken from the working directory.
  EXPECT_EQ(find("tool", ":", p("b")).value(), p("b/tool"));
  EXPECT_EQ(find("tool", "b", dir_.path()).value(), p("b/tool"));
  // A word with a slash is a path from the working directory, not searched.
  EXPECT_EQ(find("b/tool", "", dir_.path()).value(), p("b/tool"));
}

TEST_F(FindExecutable, AbsoluteOnlySkipsEmptyAndRelativeEntries) {
  file("git", fs::perms(0755));
  file("bin/git", fs::perms(0755));
  const auto find = [&](const std::string& path) {
    return find_executable(ProgramName{"git"}, SearchPath{path}, WorkDir{dir_.path()},
                           PathEntries::AbsoluteOnly);
  };
  EXPECT_EQ(find(":" + p("bin")).value(), p("bin/git"));
  EXPECT_EQ(find(".:bin:" + p("bin")).value(), p("bin/git"));
  EXPECT_EQ(find(":.:bin:").error().render(), os_error_text(ENOENT));
  EXPECT_EQ(find("").error().render(), os_error_text(ENOENT));
}

TEST_F(FindExecutable, TheTwoExecutableRulesDifferOnPurpose) {
  file("x", fs::perms(0100));  // the owner may execute; the mode bits say so
  file("none", fs::perms(0644));
  EXPECT_TRUE(has_execute_bit(p("x")));
  EXPECT_FALSE(has_execute_bit(p("none")));
  EXPECT_FALSE(has_execute_bit(dir_.path()));
  EXPECT_EQ(exec_access_error(p("none")), EACCES);
  EXPECT_EQ(exec_access_error(dir_.path()), ENOENT);
  EXPECT_EQ(exec_access_error(p("missing")), ENOENT);
  if (::geteuid() != 0) {
    // Executable for the group only: a lookup names it, but we may not run it.
    file("group", fs::perms(0010));
    EXPECT_TRUE(has_execute_bit(p("group")));
    EXPECT_EQ(exec_access_error(p("group")), EACCES);
  }
}

TEST(ReadFile, ReadsOnlyRegularFilesWithinTheCap) {
  TempDir dir{"pondrik-files"};
  std::ofstream(dir / "small") << "12345678";
  std::ofstream(dir / "big") << "123456789";
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "small", dir / "link");
  const struct {
    std::string path;
    std::optional<std::string> text;  // when read
    std::string error;                // when not
  } cases[] = {
      {dir / "small", "12345678", ""},
      {dir / "link", "12345678", ""},
      {dir / "missing", std::nullopt, ""},
      {dir / "big", std::nullopt, "larger than 8 bytes"},
      {dir / "fifo", std::nullopt, "not a regular file"},  // and no hang
      {"/dev/zero", std::nullopt, "not a regular file"},
      {dir.path(), std::nullopt, "Is a directory (os error 21)"},
      {dir / "small/x", std::nullopt, "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    const auto r = read_file(c.path, 8);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().render();
      EXPECT_EQ(*r, c.text) << c.path;
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().render(), c.error) << c.path;
    }
  }
}

TEST(LockFile, NamesItsHolderWhateverTheLastOneLeft) {
  TempDir dir{"pondrik-files"};
  // A holder whose pid had more digits than ours.
  std::ofstream(dir / "lock") << "123456789012\n";
  auto held = lock_file(dir / "lock", std::chrono::milliseconds(0));
  ASSERT_TRUE(held) << held.error().render();
  ASSERT_TRUE(held->fd.valid());
  const std::string pid = std::to_string(::getpid());
  std::ifstream in(dir / "lock");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), pid + "\n");
  auto second = lock_file(dir / "lock", std::chrono::milliseconds(0));
  ASSERT_TRUE(second) << second.error().render();
  EXPECT_FALSE(second->fd.valid());
  EXPECT_EQ(second->holder, pid);
}

// The last holder removes the file before letting go. A run that had opened
// the old file and was waiting on it must not take a lock on a file no path
// names while a newcomer locks the new one: the waiter checks and locks anew.
TEST(LockFile, AWaiterOnARemovedFileLocksTheOneThePathNames) {
  TempDir dir{"pondrik-files"};
  const std::string path = dir / "lock";
  const mode_t mask = ::umask(077);
  auto first = lock_file(path, std::chrono::milliseconds(0));
  ::umask(mask);
  ASSERT_TRUE(first && first->fd.valid());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u) << "other users can open it to wait";

  std::optional<Result<FileLock>> second;
  std::thread waiter([&] { second = lock_file(path, std::chrono::seconds(5)); });
  // Time for the waiter to open the old file; were it slower, it would find
  // the new one, and the test would still hold.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  unlock_file(path, first->fd);
  waiter.join();
  EXPECT_FALSE(first->fd.valid());
  ASSERT_TRUE(second && *second && (*second)->fd.valid());

  struct stat held {
  }, named{};
  ASSERT_EQ(::fstat((*second)->fd.get(), &held), 0);
  ASSERT_EQ(::stat(path.c_str(), &named), 0) << "the waiter holds a file the path names";
  EXPECT_EQ(held.st_ino, named.st_ino);
  auto third = lock_file(path, std::chrono::milliseconds(0));
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->fd.valid()) << "two holders at once";

  unlock_file(path, (*second)->fd);
  EXPECT_FALSE(fs::exists(path)) << "no lock file outlives its run";
}

TEST(LockFile, FindsItsHolderInTheKernelsTable) {
  // 08:01 is device 8,1; 103:2 in hex is 259,2.
  const std::string table =
      "1: POSIX  ADVISORY  WRITE 700 08:01:55 0 EOF\n"
      "2: FLOCK  ADVISORY  WRITE 4242 08:01:1234 0 EOF\n"
      "2: -> FLOCK  ADVISORY  WRITE 4343 08:01:99 0 EOF\n"
      "3: FLOCK  ADVISORY  READ  0 103:2:77 0 EOF\n";
  struct Case {
    unsigned major, minor;
    std::uint64_t ino;
    std::optional<std::string> holder;
  };
  const Case cases[] = {
      {8, 1, 1234, "4242"},        {8, 1, 55, std::nullopt},  // a POSIX lock is not ours
      {8, 1, 99, std::nullopt},                               // a waiter holds nothing
      {8, 2, 1234, std::nullopt},                             // another device
      {259, 2, 77, std::string()},                            // held, by a process we cannot name
      {8, 1, 123, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(flock_holder(table, c.major, c.minor, c.ino), c.holder) << c.ino;
  }
  EXPECT_EQ(flock_holder("", 8, 1, 1234), std::nullopt);
}

}  // namespace
}  // namespace pondrik
