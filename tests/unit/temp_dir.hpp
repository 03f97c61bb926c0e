#pragma once
// A fresh directory under the system's temporary directory for one test,
// removed with everything in it, even parts a test made unreadable.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <gtest/gtest.h>

namespace pondrik {

class TempDir {
 public:
  // `prefix` names the directory, so a leftover one says which test made it.
  explicit TempDir(std::string_view prefix = "pondrik") {
    namespace fs = std::filesystem;
    std::string tmpl = (fs::temp_directory_path() / prefix).string() + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      ADD_FAILURE() << "cannot create a temporary directory from " << tmpl;
      return;
    }
    path_ = tmpl;
  }
  ~TempDir() {
    namespace fs = std::filesystem;
    if (path_.empty()) return;
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(path_, ec); it != fs::end(it);
         it.increment(ec)) {
      // A link may lead out of the directory: only what is inside is ours to open up.
      if (!it->is_symlink(ec)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
      }
    }
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Empty when the directory could not be created.
  const std::string& path() const { return path_; }
  bool created() const { return !path_.empty(); }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

}  // namespace pondrik
