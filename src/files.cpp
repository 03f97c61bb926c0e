#include "files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "text.hpp"

namespace pondrik {

Result<void> write_all(int fd, std::string_view data, std::size_t* written) {
  std::size_t done = 0;
  const auto report = [&] {
    if (written) *written = done;
  };
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      report();
      return fail(os_error(err));
    }
    if (n == 0) {
      report();
      // Published wording.
      return fail("failed to write whole buffer");
    }
    done += static_cast<std::size_t>(n);
  }
  report();
  return {};
}

Result<std::string> read_all(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(os_error(errno));
  // One read normally does it for a file; the loop covers files that grow
  // meanwhile and descriptors with no size.
  std::string text(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 1, '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == text.size()) text.resize(std::max<std::size_t>(text.size() * 2, 8192));
    const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      return fail(os_error(errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  text.resize(used);
  return text;
}

Result<std::optional<std::string>> read_file(const std::string& path, std::size_t max_bytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::nullopt;
    return fail(os_error(errno));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(os_error(errno));
  if (S_ISDIR(st.st_mode)) return fail(os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  const auto too_big = [&] { return fail(fmt::format("larger than {} bytes", max_bytes)); };
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_big();
  auto text = read_all(fd.get());
  if (!text) return fail(std::move(text.error()));
  if (text->size() > max_bytes) return too_big();  // it grew while we read
  return std::move(*text);
}

Result<FileContent> read_plain_file(const std::string& path) {
  FileContent content;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) {
    if (errno == ENOENT || errno == ENOTDIR) return content;
    // O_NOFOLLOW on a link, or a directory opened for reading fails later.
    if (errno == ELOOP) {
      content.kind = FileContent::Kind::Other;
      return content;
    }
    return fail(os_error(errno));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(os_error(errno));
  if (!S_ISREG(st.st_mode)) {
    content.kind = FileContent::Kind::Other;
    return content;
  }
  auto bytes = read_all(fd.get());
  if (!bytes) return fail(std::move(bytes.error()));
  content.kind = FileContent::Kind::Regular;
  content.bytes = std::move(*bytes);
  content.mode = st.st_mode & 07777;
  return content;
}

Result<FileClock> stamp_file(const std::string& path) {
  if (::utimensat(AT_FDCWD, path.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(os_error(errno));
  }
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return fail(os_error(errno));
  return FileClock{st.st_dev, st.st_ctim};
}

Result<void> sync_directory(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() || ::fsync(fd.get()) != 0) return fail(os_error(errno));
  return {};
}

namespace {

// What the temporary files of a replace_file of `path` are called, but for the
// writer's pid: hidden, in the file's own directory (a rename never crosses
// file systems).
std::string temporary_prefix(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.size() > 200) base = "long";  // the name must stay within NAME_MAX
  return fmt::format(".{}.pondrik-", base);
}

}  // namespace

Result<void> replace_file(const std::string& path, std::string_view bytes, mode_t mode,
                          bool durable) {
  const std::string dir = parent_directory(path);
  // Named for this process, so two writers never share one.
  const std::size_t slash = path.rfind('/');
  const std::string temporary = join_path(
      slash == std::string::npos ? std::string_view() : std::string_view(path).substr(0, slash + 1),
      fmt::format("{}{}", temporary_prefix(path), ::getpid()));
  Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return fail(os_error(errno));
  const auto abandon = [&](int err) {
    ::unlink(temporary.c_str());
    return fail(os_error(err));
  };
  if (auto w = write_all(fd.get(), bytes); !w) {
    ::unlink(temporary.c_str());
    return fail(std::move(w.error()));
  }
  if (::fchmod(fd.get(), mode & 07777) != 0) return abandon(errno);
  if (durable && ::fsync(fd.get()) != 0) return abandon(errno);
  if (::close(fd.release()) != 0) return abandon(errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return abandon(errno);
  if (durable) return sync_directory(dir);
  return {};
}

void remove_stray_temporaries(const std::string& path) {
  const std::string dir = parent_directory(path);
  const std::string prefix = temporary_prefix(path);
  auto names = list_directory(dir);
  if (!names) return;
  for (const auto& name : *names) {
    if (name.starts_with(prefix)) ::unlink(join_path(dir, name).c_str());
  }
}

mode_t new_file_mode(bool executable) {
  // The umask can only be read by setting it.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return (executable ? 0777 : 0666) & ~mask;
}

Result<Fd> memory_file(std::string_view bytes) {
  Fd fd(::memfd_create("pondrik-input", MFD_CLOEXEC));
  if (!fd.valid()) return fail(os_error(errno));
  if (auto w = write_all(fd.get(), bytes); !w) return fail(w.error());
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return fail(os_error(errno));
  return fd;
}

Result<Fd> open_null_device() {
  Fd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(os_error(errno));
  return fd;
}

void guard_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // Read-only, so that writing to a closed stdout still fails as it should.
      const int parked = ::open("/dev/null", O_RDONLY);
      if (parked >= 0 && parked != fd) {
        ::dup2(parked, fd);
        ::close(parked);
      }
    }
  }
}

namespace {

// One try at taking the lock file.
struct LockTry {
  enum class Outcome {
    Locked,  // `fd` holds the lock on the file the path names
    Held,    // another process holds it: `holder`, when it is known
    Moved,   // the file changed under us: try again; `why`, when it keeps failing
  } outcome = Outcome::Moved;
  Fd fd;
  std::string holder;
  std::optional<Error> why;
};

Error open_error(const std::string& path, int err) {
  return os_error(fmt::format("cannot open {}", display_path(path)), err);
}

std::string written_holder(int fd) {
  char buf[32] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return {};
  return std::string(trim_white_space(std::string_view(buf, static_cast<std::size_t>(n))));
}

// A lock file we may neither write nor read (another user's, made under a
// strict umask) cannot be opened to wait on, so the kernel's table of locks
// says whether its run is still going. One that nobody holds belongs to a run
// that ended without removing it, and is removed: the directory is ours. Where
// the table cannot be read or does not name the file as stat does (some
// overlay file systems), it is removed all the same: a run of that other user
// still going in this work tree is the one case left to chance, against a lock
// file that would shut this user out for good.
Result<LockTry> take_unreadable(const std::string& path, int err) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return LockTry{};
    return fail(open_error(path, err));
  }
  if (Fd table(::open("/proc/locks", O_RDONLY | O_CLOEXEC)); table.valid()) {
    if (auto text = read_all(table.get())) {
      if (auto holder = flock_holder(*text, major(st.st_dev), minor(st.st_dev), st.st_ino)) {
        return LockTry{LockTry::Outcome::Held, Fd(), std::move(*holder), std::nullopt};
      }
    }
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(open_error(path, err));
  return LockTry{};
}

Result<LockTry> try_lock(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  const bool writable = fd.valid();
  if (!writable) {
    const int err = errno;
    if (err != EACCES) return fail(open_error(path, err));
    // Another user's lock file: a lock taken read-only excludes as well.
    fd = Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) {
      if (errno == EACCES) return take_unreadable(path, err);
      if (errno != ENOENT) return fail(open_error(path, errno));
      // Gone meanwhile, or a directory we may not create it in.
      return LockTry{LockTry::Outcome::Moved, Fd(), {}, open_error(path, err)};
    }
  }
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      return fail(os_error(fmt::format("cannot lock {}", display_path(path)), errno));
    }
    return LockTry{LockTry::Outcome::Held, Fd(), written_holder(fd.get()), std::nullopt};
  }
  // Its last holder removes the file before letting go: a lock on a file the
  // path no longer names shuts nobody out, and the next run may already hold
  // the new one.
  struct stat held, named;
  if (::fstat(fd.get(), &held) != 0) {
    return fail(os_error(fmt::format("cannot lock {}", display_path(path)), errno));
  }
  if (::lstat(path.c_str(), &named) != 0 || named.st_dev != held.st_dev ||
      named.st_ino != held.st_ino) {
    return LockTry{};
  }
  if (!writable) {
    // Left by another user's run that ended without removing it. Held by us,
    // so no run is in: replaced by one of ours, which our pid and the
    // snapshots' stamps can be written in. A directory we may not change
    // leaves the read-only lock, which excludes all the same.
    if (::unlink(path.c_str()) == 0) return LockTry{};
    return LockTry{LockTry::Outcome::Locked, std::move(fd), {}, std::nullopt};
  }
  // Readable by all, whatever the umask, so that another user's run can open
  // it to wait on.
  if ((held.st_mode & 0444) != 0444) {
    [[maybe_unused]] const int readable = ::fchmod(fd.get(), 0644);
  }
  // Written over the last holder's pid and cut after it: emptying a file
  // first makes ext4 flush it, which costs more than the rest of taking the
  // lock. A file made for this run is empty, and needs no cut.
  const std::string pid = fmt::format("{}\n", ::getpid());
  if (::pwrite(fd.get(), pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size()) &&
      held.st_size > static_cast<off_t>(pid.size())) {
    [[maybe_unused]] const int cut = ::ftruncate(fd.get(), static_cast<off_t>(pid.size()));
  }
  return LockTry{LockTry::Outcome::Locked, std::move(fd), {}, std::nullopt};
}

}  // namespace

Result<FileLock> lock_file(const std::string& path, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  // A file that moves under us once is a run letting go; again at once. One
  // that keeps moving is a queue of runs, waited on as a held lock is.
  int moved = 0;
  for (;;) {
    auto tried = try_lock(path);
    if (!tried) return fail(std::move(tried.error()));
    switch (tried->outcome) {
      case LockTry::Outcome::Locked:
        return FileLock{std::move(tried->fd), {}};
      case LockTry::Outcome::Moved:
        if (++moved <= 2) continue;
        if (tried->why) return fail(std::move(*tried->why));
        break;
      case LockTry::Outcome::Held:
        break;
    }
    if (std::chrono::steady_clock::now() >= until) return FileLock{Fd(), std::move(tried->holder)};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void unlock_file(const std::string& path, Fd& fd) {
  if (!fd.valid()) return;
  ::unlink(path.c_str());
  fd.reset();
}

std::optional<std::string> flock_holder(std::string_view table, unsigned major, unsigned minor,
                                        std::uint64_t ino) {
  const auto number = [](std::string_view text, int base, auto& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return ec == std::errc() && end == text.data() + text.size();
  };
  for (const std::string_view line : lines_of(table)) {
    // "1: FLOCK  ADVISORY  WRITE 4242 08:01:1234 0 EOF"; a process waiting for
    // the lock has "->" after the number, and holds nothing.
    std::vector<std::string_view> words;
    for (const std::string_view word : split(line, ' ')) {
      if (!word.empty()) words.push_back(word);
    }
    if (words.size() < 6 || words[1] != "FLOCK") continue;
    const auto place = split(words[5], ':');
    unsigned at_major = 0, at_minor = 0;
    std::uint64_t at_ino = 0;
    if (place.size() != 3 || !number(place[0], 16, at_major) || !number(place[1], 16, at_minor) ||
        !number(place[2], 10, at_ino)) {
      continue;
    }
    if (at_major != major || at_minor != minor || at_ino != ino) continue;
    // A holder outside our pid namespace shows as 0.
    const std::string_view pid = words[4];
    if (pid == "0" || pid.starts_with('-')) return std::string();
    return std::string(pid);
  }
  return std::nullopt;
}

Result<std::vector<std::string>> list_directory(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT) return names;
    return fail(os_error(errno));
  }
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

Result<void> rewrite_file(const std::string& path, std::string_view content) {
  std::string target = path;
  mode_t mode = 0;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    // The rename must replace the file the link names, not the link.
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return fail(os_error(errno));
    target = real;
    ::free(real);
    mode = st.st_mode & 07777;
  } else if (errno == ENOENT) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  } else {
    return fail(os_error(errno));
  }
  return replace_file(target, content, mode, true);
}

std::optional<std::string> read_file_head(const std::string& path, std::size_t max_bytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Sized by the file, not the cap: a large cap over a small file must not
  // cost a large buffer. Files the kernel makes up say they hold nothing.
  const auto size = static_cast<std::size_t>(st.st_size);
  std::string head(std::min(max_bytes, size > 0 ? size : std::size_t{4096}), '\0');
  const ssize_t n = ::pread(fd.get(), head.data(), head.size(), 0);
  if (n < 0) return std::nullopt;
  head.resize(static_cast<std::size_t>(n));
  return head;
}

Result<void> create_directories(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int err = errno;
  if (err == ENOENT) {
    const std::string parent = parent_directory(path);
    if (parent != "." && parent != path) {
      if (auto r = create_directories(parent); !r) return r;
      if (::mkdir(path.c_str(), 0777) == 0) return {};
      err = errno;
    }
  }
  // Another process may have made it meanwhile, or it was there all along.
  if (is_directory(path)) return {};
  return fail(os_error(err));
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<std::string> current_directory() {
  std::string buf(4096, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) {
      buf.resize(std::char_traits<char>::length(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE) break;
    buf.resize(buf.size() * 2);
  }
  return fail(os_error("cannot determine the current directory", errno));
}

std::optional<int> missing(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return std::nullopt;
  return errno;
}

bool is_plain_file(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string parent_directory(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return std::string(path.substr(0, slash == 0 ? 1 : slash));
}

PathParts path_parts(std::string_view path) {
  PathParts parts;
  parts.absolute = path.starts_with('/');
  for (const std::string_view name : split(path, '/')) {
    if (!name.empty() && name != ".") parts.names.push_back(name);
  }
  return parts;
}

bool has_execute_bit(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

int exec_access_error(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return ENOENT;
  if (!S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) return EACCES;
  return 0;
}

Result<std::string> find_executable(ProgramName name, SearchPath path, WorkDir cwd,
                                    PathEntries entries) {
  const std::string_view word = name.word;
  const std::string_view dir = cwd.path;
  if (word.empty()) return fail(os_error(ENOENT));
  if (word.find('/') != std::string_view::npos) {
    if (word.front() == '/' || dir.empty()) return std::string(word);
    return join_path(dir, word);
  }
  int error = ENOENT;
  // An empty entry, like an empty PATH, means the working directory.
  for (const std::string_view entry : split(path.value, ':')) {
    const bool absolute = entry.starts_with('/');
    if (!absolute && entries == PathEntries::AbsoluteOnly) continue;
    std::string candidate;
    if (entry.empty()) {
      candidate = dir.empty() ? std::string(word) : join_path(dir, word);
    } else if (!absolute && !dir.empty()) {
      // A relative PATH entry is relative to the child's working directory.
      candidate = join_path(join_path(dir, entry), word);
    } else {
      candidate = join_path(entry, word);
    }
    const int status = exec_access_error(candidate);
    if (status == 0) return candidate;
    if (status == EACCES) error = EACCES;
  }
  return fail(os_error(error));
}

Result<void> append_to_file(const std::string& path, std::string_view content) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd.valid()) return fail(os_error(errno));
  return write_all(fd.get(), content);
}

}  // namespace pondrik
