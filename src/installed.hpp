#pragma once
// What a Python environment has installed: the distributions a tool run from
// it can import, fingerprinted so that a plugin installed, a library upgraded
// or the environment rebuilt changes the fingerprint, while an untouched
// environment costs a few stat calls and one small file read per run.
//
// The interpreter is never run (it costs tens of milliseconds, on every
// commit): the directories on its path are derived from `pyvenv.cfg` and the
// file system. A directory is read only when its own status changed since the
// memo last saw it; pip and uv add, replace and remove whole `*.dist-info`
// directories, which changes the status of the directory holding them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace pondrik {

// One installed distribution, from its `NAME-VERSION.dist-info` or
// `NAME-VERSION.egg-info` entry.
struct Distribution {
  std::string name;     // normalised as Python packaging compares names
  std::string version;  // as the entry's name has it; empty when it names none
  std::string fingerprint;

  bool operator==(const Distribution&) const = default;
  auto operator<=>(const Distribution&) const = default;
};

// "Flake8_Bugbear" -> "flake8-bugbear": lower case, each run of `-`, `_` and
// `.` one `-`.
std::string normalize_distribution_name(std::string_view name);

// The entries of a site-packages listing that are distributions, by the name
// of the directory (or file) alone, each with an empty fingerprint; sorted by
// name and version. Anything else in the listing (packages, modules, `.pth`
// files) is left out.
struct DistributionEntry {
  std::string entry;  // the name in the listing
  Distribution distribution;
  bool egg_info = false;
};
std::vector<DistributionEntry> parse_listing(const std::vector<std::string>& names);

// What `pyvenv.cfg` says, and its text as part of the environment's identity.
struct PyvenvConfig {
  std::string home;                   // the directory of the interpreter it was made from
  std::string version;                // `version`, or uv's and virtualenv's `version_info`
  bool system_site_packages = false;  // `include-system-site-packages = true`
  // The file's lines but `command`, which names the absolute path the
  // environment was made at: two clones of one project must key alike.
  std::string identity;
};
PyvenvConfig parse_pyvenv_cfg(std::string_view text);

// "3.11" of "3.11.2" or "3.11.2.final.0"; empty when there is no such prefix.
std::string python_minor_version(std::string_view version);

// The directories of the interpreter at `home` (pyvenv.cfg's) that may hold
// distributions, for Python `minor` ("3.11"): Debian's dist-packages as well
// as the site-packages other builds use. Directories that do not exist are
// left out later; listing one too many costs a miss, never a wrong answer.
std::vector<std::string> system_site_candidates(const std::string& home, std::string_view minor);

// One directory of the interpreter's path, as read.
struct SiteDirectory {
  std::string path;                         // absolute
  std::string shown;                        // in keys: relative to the environment when inside it
  std::vector<Distribution> distributions;  // sorted
  // The `*.pth` and `*.egg-link` files, sorted: they add paths to the
  // interpreter's, so their bytes count (the paths they name are not followed).
  std::vector<std::string> path_files;
  std::string fingerprint;  // the distributions and each path file's bytes
};

// Reads one site-packages directory: its distributions fingerprinted from
// their files, and the bytes of its path files.
// A missing directory holds nothing; one that cannot be read is an error.
Result<SiteDirectory> read_site_directory(const std::string& path, std::string shown);

// What an environment can import.
struct InstalledSet {
  // Everything below in one: travels between clones and machines, since it
  // holds contents and paths relative to the environment, never inodes or times.
  std::string fingerprint;
  std::string python_version;  // "3.11.2", from pyvenv.cfg; empty when unknown
  bool system_site_packages = false;
  std::vector<SiteDirectory> directories;  // the environment's first, then the system's
  // When the environment is new to the memo: what changed from the one seen
  // last ("flake8-bugbear 24.2.6 installed"), for a miss to name.
  std::vector<std::string> changes;

  // Every directory's distributions, in path order.
  std::vector<Distribution> distributions() const;
};

// The on-disk memo file's first line; a file without it is not read.
inline constexpr std::string_view INSTALLED_MEMO_HEADER = "pondrik-installed 1";

// How long a directory must have stood still before the memo trusts its
// status: an installer that created a `*.dist-info` directory may still be
// writing the `RECORD` inside it, which leaves the parent's status as it was.
inline constexpr std::chrono::nanoseconds INSTALL_SETTLE_TIME = std::chrono::seconds(2);

// What the environment rooted at `env_root` (a virtualenv such as
// `<repo>/.venv`) has installed. `memo_path` names the file that remembers
// each directory's distributions by the directory's status; it is read, and
// replaced whole when something in it changed. A memo that cannot be read or
// written costs a re-read, never an error or a wrong answer.
// Directories changed within `settle` of now are read every time.
Result<InstalledSet> installed_in(const std::string& env_root, const std::string& memo_path,
                                  std::chrono::nanoseconds settle = INSTALL_SETTLE_TIME);

// The distributions of an environment whose fingerprint the memo still holds
// (it keeps the few newest), so that a changed environment can say what changed.
std::optional<std::vector<Distribution>> remembered_installed(const std::string& memo_path,
                                                              std::string_view fingerprint);

// What changed from `before` to `after`, one text each, by name:
// "flake8-bugbear 24.2.6 installed", "pycodestyle 2.10.0 -> 2.11.1",
// "pyflakes 3.2.0 removed", and "black 24.1.0 changed" for the same version
// with other files.
std::vector<std::string> installed_changes(const std::vector<Distribution>& before,
                                           const std::vector<Distribution>& after);

}  // namespace pondrik
