#include "fd.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace pondrik {
namespace {

// The directory above `path`, trailing slashes ignored; empty when there is
// none to create.
std::string parent_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return std::string(path.substr(0, slash == 0 ? 1 : slash));
}

}  // namespace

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

Result<void> create_directories(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int err = errno;
  if (err == ENOENT) {
    const std::string parent = parent_of(path);
    if (!parent.empty() && parent != path) {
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

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace pondrik
