#include "timing_log.hpp"

#include "clock.hpp"
#include "log_rows.hpp"
#include "temp_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace pondrik {
namespace {

namespace fs = std::filesystem;

void write_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The rows of the log at `path`, as stats reads them.
std::vector<RunRecord> rows_in(const std::string& path) {
  std::vector<RunRecord> rows;
  const auto read = read_log_lines(path, [&](std::string_view line) {
    if (auto row = parse_run_record(line)) rows.push_back(std::move(*row));
  });
  EXPECT_TRUE(read) << read.error().render();
  return rows;
}

TEST(TimingLog, InvalidUtf8OrAnUnreadableFileIsAnError) {
  TempDir dir{"pondrik-log"};
  const std::string row = format_run_record(sample_record()).value();
  const auto read = [](const std::string& path) {
    return read_log_lines(path, [](std::string_view) {});
  };
  // Invalid bytes placed after long ASCII runs and at the very end.
  for (const std::string& bad : {row + row + "\xC3(\n" + row, row + "\xFF", row + "\xE2\x82",
                                 std::string("\xED\xA0\x80\n") + row}) {
    write_file(dir / "bad", bad);
    const auto records = read(dir / "bad");
    ASSERT_FALSE(records);
    EXPECT_EQ(records.error().message, "cannot read " + (dir / "bad"));
  }
  write_file(dir / "good", row + "caf\xC3\xA9 \xF0\x9F\x98\x80\n" + row);
  EXPECT_EQ(rows_in(dir / "good").size(), 2u);
  EXPECT_TRUE(read(dir / "missing"));

  const auto directory = read(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().render(),
            "cannot read " + dir.path() + ": Is a directory (os error 21)");
}

// Each child appends its rows as fast as it can; rows are long enough that a
// torn write would show.
TEST(TimingLog, ConcurrentAppendsNeverInterleave) {
  TempDir dir{"pondrik-log"};
  const std::string path = dir / "shared/t.jsonl";
  constexpr int PROCESSES = 8, ROWS = 200;
  std::vector<pid_t> children;
  for (int p = 0; p < PROCESSES; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      RunRecord r = sample_record();
      r.head = std::string(p * 300 + 1, static_cast<char>('a' + p));
      bool ok = true;
      for (int i = 0; i < ROWS && ok; ++i) {
        r.files = static_cast<std::uint64_t>(i);
        ok = append_log_line(path, format_run_record(r).value()).has_value();
      }
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // A writer that looks at the end while another's row is still arriving may
  // see no newline there and start its own row on a fresh line: an empty line
  // the reader skips, never a row lost or torn.
  const std::string text = read_file(path);
  std::size_t rows = 0;
  for_each_log_line(text, [&](std::string_view line) { rows += line.empty() ? 0 : 1; });
  EXPECT_EQ(rows, static_cast<std::size_t>(PROCESSES * ROWS));
  const auto records = rows_in(path);
  ASSERT_EQ(records.size(), static_cast<std::size_t>(PROCESSES * ROWS));
  std::vector<std::uint64_t> next(PROCESSES, 0);
  for (const auto& r : records) {
    const int p = r.head[0] - 'a';
    ASSERT_EQ(r.head, std::string(p * 300 + 1, r.head[0]));
    EXPECT_EQ(r.files, next[p]++);  // each writer's rows keep their order
  }
}

TEST(TimingLog, CreatesTheDirectoryAndAppends) {
  TempDir dir{"pondrik-log"};
  const std::string path = dir / "a/b/c/t.jsonl";
  ASSERT_TRUE(append_log_line(path, "one\n"));
  ASSERT_TRUE(append_log_line(path, "two\n"));
  EXPECT_EQ(read_file(path), "one\ntwo\n");
}

TEST(TimingLog, ReportsWhyALogCannotBeWritten) {
  TempDir dir{"pondrik-log"};
  write_file(dir / "blocker", "keep");
  const auto blocked = append_log_line(dir / "blocker/sub/t.jsonl", "row\n");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message, "cannot create " + (dir / "blocker/sub"));
  EXPECT_EQ(read_file(dir / "blocker"), "keep");

  const auto is_dir = append_log_line(dir.path(), "row\n");
  ASSERT_FALSE(is_dir);
  EXPECT_EQ(is_dir.error().render(),
            "cannot open " + dir.path() + ": Is a directory (os error 21)");

  if (::geteuid() != 0) {
    write_file(dir / "ro", "old\n");
    ::chmod((dir / "ro").c_str(), 0444);
    const auto read_only = append_log_line(dir / "ro", "row\n");
    ASSERT_FALSE(read_only);
    EXPECT_EQ(read_only.error().render(),
              "cannot open " + (dir / "ro") + ": Permission denied (os error 13)");
    EXPECT_EQ(read_file(dir / "ro"), "old\n");
  }
}

}  // namespace
}  // namespace pondrik

namespace pondrik {
namespace {

// Standard error of the calls made while it lives, captured in a file.
class StderrCapture {
 public:
  explicit StderrCapture(std::string path) : path_(std::move(path)) {
    saved_ = ::dup(2);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  std::string finish() {
    restore();
    return read_file(path_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
};

TEST(TimingLog, AppendsTheFinishedRow) {
  TempDir dir{"pondrik-log"};
  const std::string path = dir / "elsewhere/t.jsonl";
  StderrCapture err(dir / "stderr");
  append_run_record(path, sample_record());
  append_run_record(path, sample_record());
  EXPECT_EQ(err.finish(), "");
  EXPECT_EQ(rows_in(path), (std::vector<RunRecord>{sample_record(), sample_record()}));
}

TEST(TimingLog, AnUnwritableLogCostsOneWarningLine) {
  TempDir dir{"pondrik-log"};
  write_file(dir / "blocker", "keep");
  const struct {
    std::string log, expected;
  } cases[] = {
      {dir.path(), "pondrik: could not write the timing log: cannot open " + dir.path() +
                       ": Is a directory (os error 21)\n"},
      {dir / "blocker/t.jsonl", "pondrik: could not write the timing log: cannot create " +
                                    (dir / "blocker") + ": File exists (os error 17)\n"},
  };
  for (const auto& c : cases) {
    StderrCapture err(dir / "stderr");
    append_run_record(c.log, sample_record());
    EXPECT_EQ(err.finish(), c.expected);
  }
  EXPECT_EQ(read_file(dir / "blocker"), "keep");
}

}  // namespace
}  // namespace pondrik

namespace pondrik {
namespace {

// Reading in pieces must see exactly the lines of the whole text, whatever
// the piece size, a line longer than a piece included.
TEST(TimingLog, ReadsInPiecesAsInOne) {
  TempDir dir{"pondrik-log"};
  const std::string text = "first\r\nsecond\n\n\r\n" + std::string(5000, 'x') + "\ncaf\xC3\xA9\n" +
                           "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\n\rlast";
  write_file(dir / "log", text);
  std::vector<std::string> whole;
  for_each_log_line(text, [&](std::string_view line) { whole.emplace_back(line); });
  for (const std::size_t chunk : {1, 2, 3, 7, 64, 4096, 1 << 20}) {
    std::vector<std::string> pieces;
    ASSERT_TRUE(read_log_lines(
        dir / "log", [&](std::string_view line) { pieces.emplace_back(line); }, chunk));
    EXPECT_EQ(pieces, whole) << chunk;
  }
  EXPECT_EQ(whole.size(), 8u);
  EXPECT_EQ(whole.back(), "\rlast");

  // An invalid byte is found wherever the pieces happen to end.
  write_file(dir / "bad", std::string(100, 'a') + "\n\xC3" + std::string(100, 'b'));
  for (const std::size_t chunk : {1, 3, 101, 102, 4096}) {
    EXPECT_FALSE(read_log_lines(
        dir / "bad", [](std::string_view) {}, chunk))
        << chunk;
  }
}

// A full disk can leave a row without its line feed: the next row starts on a
// line of its own, and neither the fragment nor the row before it is harmed.
TEST(TimingLog, ARowNeverStartsOnATornOne) {
  TempDir dir{"pondrik-log"};
  const std::string row = format_run_record(sample_record()).value();
  const std::string torn = row.substr(0, 40);
  const struct {
    std::string before, after;
  } cases[] = {
      {"", row},
      {row, row + row},
      {row + torn, row + torn + "\n" + row},
      {torn + "\r", torn + "\r\n" + row},
  };
  for (const auto& c : cases) {
    write_file(dir / "log", c.before);
    ASSERT_TRUE(append_log_line(dir / "log", row));
    EXPECT_EQ(read_file(dir / "log"), c.after) << c.before;
  }
  write_file(dir / "log", row + torn);
  append_run_record(dir / "log", sample_record());
  EXPECT_EQ(rows_in(dir / "log"), (std::vector<RunRecord>{sample_record(), sample_record()}));
}

// Where a regular file should be, anything else is refused before a byte moves.
TEST(TimingLog, ALogThatIsNotAFileIsRefusedWithoutBlocking) {
  TempDir dir{"pondrik-log"};
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Reading: a FIFO with no writer would block an ordinary open forever.
  const auto read = read_log_lines(dir / "fifo", [](std::string_view) {});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().render(), "cannot read " + (dir / "fifo") + ": not a regular file");
  for (const std::string& path : {dir / "fifo", std::string("/dev/zero")}) {
    const auto written = append_log_line(path, "row\n");
    ASSERT_FALSE(written) << path;
    EXPECT_EQ(written.error().render(), "cannot write to " + path + ": not a regular file");
  }
}

}  // namespace
}  // namespace pondrik
