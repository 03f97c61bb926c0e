/*
 * Checks how the Python packages of a virtualenv are listed, fingerprinted, compared and
 * remembered, first with literal strings and then against a tree written to a temporary directory.
 * The fixture writes the package files and sets directory times, `now()` takes a snapshot through
 * a memo file, and `changes_since()` finds an earlier snapshot in that memo by its fingerprint and
 * compares it with a fresh one. A snapshot must therefore be taken before its fingerprint can be
 * looked up. A test that adds or removes entries also has to move the directory's time on, or the
 * memo may answer with the old listing.
 */
#include "installed.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace pondrik {
namespace {

namespace fs = std::filesystem;
using std::chrono::nanoseconds;

TEST(Installed, NormalizesNamesAsPackagingCompares) {
  // Case is folded, and a run of dots, hyphens and underscores becomes one hyphen: the five
  // separators in `a__-._b` give `a-b`, not five hyphens.
  const std::pair<std::string, std::string> cases[] = {
      {"flake8_bugbear", "flake8-bugbear"},
      {"Flake8-Bugbear", "flake8-bugbear"},
      {"zope.interface", "zope-interface"},
      {"a__-._b", "a-b"},
      {"PyYAML", "pyyaml"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_distribution_name(in), out) << in;
}

TEST(Installed, ParsesDistributionsOutOfAListing) {
  const std::vector<std::string> listing = {
      "flake8",
      "flake8_bugbear-24.2.6.dist-info",
      "Pygments-2.14.0.egg-info",
      "setuptools-66.1.1-py3.11.egg-info",
      "cryptography.egg-info",
      "zope.interface-5.5.DIST-INFO",
      "distutils-precedence.pth",
      "__pycache__",
      ".dist-info",
      "six.py",
  };
  struct Want {
    std::string entry, name, version;
    bool egg_info;
  };
  // The result is ordered by normalized name: `Pygments` comes after `cryptography`, where a plain
  // byte order of the entries would put the capital first. `entry` keeps the spelling on disk. The
  // suffix matches in either case, a trailing `-py3.11` is not part of the version, and a missing
  // version is an empty string. A bare `.dist-info` has no name, so it yields nothing.
  const std::vector<Want> want = {
      {"cryptography.egg-info", "cryptography", "", true},
      {"flake8_bugbear-24.2.6.dist-info", "flake8-bugbear", "24.2.6", false},
      {"Pygments-2.14.0.egg-info", "pygments", "2.14.0", true},
      {"setuptools-66.1.1-py3.11.egg-info", "setuptools", "66.1.1", true},
      {"zope.interface-5.5.DIST-INFO", "zope-interface", "5.5", false},
  };
  const auto got = parse_listing(listing);
  // Stops the test on a wrong count, because the loop indexes `got` by the size of `want` and
  // would run past the end of a shorter result.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].entry, want[i].entry);
    EXPECT_EQ(got[i].distribution.name, want[i].name) << want[i].entry;
    EXPECT_EQ(got[i].distribution.version, want[i].version) << want[i].entry;
    EXPECT_EQ(got[i].egg_info, want[i].egg_info) << want[i].entry;
  }
}

TEST(Installed, ReadsPyvenvCfg) {
  const auto venv = parse_pyvenv_cfg(
      "home = /usr/bin\ninclude-system-site-packages = true\nversion = 3.11.2\n"
      "executable = /usr/bin/python3.11\n"
      "command = /usr/bin/python3 -m venv --system-site-packages /home/a/p/.venv\n");
  EXPECT_EQ(venv.home, "/usr/bin");
  EXPECT_EQ(venv.version, "3.11.2");
  EXPECT_TRUE(venv.system_site_packages);
  // Where the environment was made is no part of what it is.
  EXPECT_EQ(venv.identity,
            "home = /usr/bin\ninclude-system-site-packages = true\nversion = 3.11.2\n"
            "executable = /usr/bin/python3.11\n");

  // Here the version stands under `version_info`, with no `version` key at all, and still has to
  // end up in `version`.
  const auto uv = parse_pyvenv_cfg(
      "home = /opt/py/bin\nimplementation = CPython\nuv = 0.4.0\nversion_info = 3.12.1\n"
      "include-system-site-packages = false\n");
  EXPECT_EQ(uv.version, "3.12.1");
  EXPECT_FALSE(uv.system_site_packages);
  // Empty text is not an error: it gives an empty version.
  EXPECT_EQ(parse_pyvenv_cfg("").version, "");
}

TEST(Installed, TakesTheMinorVersion) {
  // Two numeric parts are needed and anything after them is cut, so `3.12.1.final.0` gives `3.12`.
  // With one part, a trailing dot or letters the answer is empty, not a guess such as `3`.
  const std::pair<std::string, std::string> cases[] = {
      {"3.11.2", "3.11"}, {"3.12.1.final.0", "3.12"},
      {"3.13", "3.13"},   {"3", ""},
      {"", ""},           {"x.y", ""},
      {"3.", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(python_minor_version(in), out) << in;
}

TEST(Installed, LooksWhereDebianAndOtherBuildsInstall) {
  // The prefix is the parent of `home`, so `/usr/bin` leads to directories under `/usr`. The
  // checks look for membership alone, which leaves the order of the candidates and further ones
  // open.
  const auto debian = system_site_candidates("/usr/bin", "3.11");
  for (const char* dir : {"/usr/local/lib/python3.11/dist-packages",
                          "/usr/lib/python3/dist-packages", "/usr/lib/python3.11/site-packages"}) {
    EXPECT_NE(std::find(debian.begin(), debian.end(), dir), debian.end()) << dir;
  }
  // The trailing slash after `bin` must not count as a path part of its own, or the prefix would
  // come out as `.../3.12.1/bin` and the expected directory would be missed.
  const auto pyenv = system_site_candidates("/root/.pyenv/versions/3.12.1/bin/", "3.12");
  EXPECT_NE(std::find(pyenv.begin(), pyenv.end(),
                      "/root/.pyenv/versions/3.12.1/lib/python3.12/site-packages"),
            pyenv.end());
}

TEST(Installed, NamesWhatChanged) {
  const Distribution black{"black", "24.1.0", "b1"};
  const Distribution old_style{"pycodestyle", "2.10.0", "p1"};
  const Distribution new_style{"pycodestyle", "2.11.1", "p2"};
  const Distribution bugbear{"flake8-bugbear", "24.2.6", "f1"};
  const Distribution pyflakes{"pyflakes", "3.2.0", "y1"};
  struct Case {
    std::vector<Distribution> before, after;
    std::vector<std::string> want;
  };
  // Equal entries on both sides cancel out before versions are paired. That is why going from
  // 2.10.0 alone to 2.10.0 and 2.11.1 together is an install and not an upgrade. Where name and
  // version agree but the third value differs, as with `b1` and `b2`, the line says `changed`. The
  // last row starts from an unsorted list and expects its lines in name order.
  const Case cases[] = {
      {{black}, {black}, {}},
      {{black}, {black, bugbear}, {"flake8-bugbear 24.2.6 installed"}},
      {{black, old_style}, {black, new_style}, {"pycodestyle 2.10.0 -> 2.11.1"}},
      {{black, pyflakes}, {black}, {"pyflakes 3.2.0 removed"}},
      {{black}, {{"black", "24.1.0", "b2"}}, {"black 24.1.0 changed"}},
      // The same name in the environment and the system's directories.
      {{old_style}, {old_style, new_style}, {"pycodestyle 2.11.1 installed"}},
      {{old_style, new_style}, {new_style}, {"pycodestyle 2.10.0 removed"}},
      {{pyflakes, old_style},
       {new_style, bugbear},
       {"flake8-bugbear 24.2.6 installed", "pycodestyle 2.10.0 -> 2.11.1",
        "pyflakes 3.2.0 removed"}},
  };
  for (const auto& c : cases) EXPECT_EQ(installed_changes(c.before, c.after), c.want);
}

// A virtualenv on disk, shaped as `python -m venv` leaves it.
class InstalledTree : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.created());
    env_ = tmp_ / "repo/.venv";
    site_ = env_ + "/lib/python3.11/site-packages";
    memo_ = tmp_ / "pondrik-installed";
    fs::create_directories(site_);
    // The target is relative, so a copied environment's link leads to its own `lib` and not back
    // to this one.
    fs::create_directory_symlink("lib", env_ + "/lib64");
    write(env_ + "/pyvenv.cfg", cfg(false, env_));
    install("flake8", "7.0.0");
    install("pycodestyle", "2.10.0");
    write(site_ + "/distutils-precedence.pth", "import _distutils_hack\n");
  }

  // `where` goes into the `command` line alone, which the parsed identity leaves out. Environments
  // at different paths can thus share an identity, while a change of `system` or `home` alters it.
  static std::string cfg(bool system, const std::string& where,
                         const std::string& home = "/usr/bin") {
    return "home = " + home + "\ninclude-system-site-packages = " + (system ? "true" : "false") +
           "\nversion = 3.11.2\ncommand = /usr/bin/python3 -m venv " + where + "\n";
  }
  // Creating a file also updates its parent directory's modification time, whereas rewriting an
  // existing one does not. Tests rely on that difference to change bytes without the directory
  // showing it.
  static void write(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // A wheel installed as pip leaves it: the package and its dist-info, RECORD last.
  void install(const std::string& name, const std::string& version, const std::string& dir = "",
               const std::string& build = "") {
    const std::string site = dir.empty() ? site_ : dir;
    const std::string info = site + "/" + name + "-" + version + ".dist-info";
    write(site + "/" + name + "/__init__.py", "# " + name + "\n");
    write(info + "/METADATA",
          "Metadata-Version: 2.1\nName: " + name + "\nVersion: " + version + "\n");
    // `build` goes in front of the version in the hash field, so the same version can have two
    // RECORDs: `sha256=7.0.0` and `sha256=rebuilt7.0.0`.
    write(info + "/RECORD", name + "/__init__.py,sha256=" + build + version + ",10\n");
    // Has to come after the writes, since creating entries sets the directory's time back to the
    // present.
    moved(site);
  }
  // The package's own directory stays behind. Removing the dist-info is enough, as distributions
  // are recognized by their metadata entries.
  void uninstall(const std::string& name, const std::string& version) {
    fs::remove_all(site_ + "/" + name + "-" + version + ".dist-info");
    moved(site_);
  }
  // The directory's timestamps can stay within one clock tick across a quick
  // change; pondrik waits for them to settle, a test moves them on instead.
  void moved(const std::string& dir) {
    // Leaves the access time alone and sets the modification time to a second count that rises
    // with each call: 1000001, then 1000002. Two calls in one test can therefore not give a
    // directory the same modification time.
    const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000 + ++ticks_, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), times, 0), 0);
  }

  // The zero duration lets a directory changed a moment ago go into the memo at once. On an error
  // the test is marked failed but goes on with an empty set, so callers can use the result
  // directly.
  InstalledSet now(const std::string& memo = "") {
    auto set = installed_in(env_, memo.empty() ? memo_ : memo, nanoseconds(0));
    EXPECT_TRUE(set) << (set ? "" : set.error().render());
    return set ? *set : InstalledSet{};
  }
  // `before` must have been taken with `memo_`, because its distributions are looked up there by
  // fingerprint. If they are not found the test fails, and the comparison with an empty list would
  // report everything as installed.
  std::vector<std::string> changes_since(const InstalledSet& before) {
    auto was = remembered_installed(memo_, before.fingerprint);
    EXPECT_TRUE(was.has_value());
    return installed_changes(was.value_or(std::vector<Distribution>{}), now().distributions());
  }

  TempDir tmp_{"pondrik-installed"};
  std::string env_, site_, memo_;
  int ticks_ = 0;
};

TEST_F(InstalledTree, ListsWhatTheEnvironmentHoldsOnce) {
  const auto set = now();
  EXPECT_EQ(set.python_version, "3.11.2");
  // lib64 links to lib: one directory, named as a clone would name it.
  ASSERT_EQ(set.directories.size(), 1u);
  // Shown relative to the environment, which lets copies at different paths agree on the name.
  EXPECT_EQ(set.directories[0].shown, "lib/python3.11/site-packages");
  EXPECT_EQ(set.directories[0].path_files, std::vector<std::string>{"distutils-precedence.pth"});
  const auto dists = set.distributions();
  ASSERT_EQ(dists.size(), 2u);
  EXPECT_EQ(dists[0].name, "flake8");
  EXPECT_EQ(dists[1].version, "2.10.0");
  EXPECT_EQ(dists[1].fingerprint.size(), 32u);
}

TEST_F(InstalledTree, EachChangeAnInstallerMakesIsANewFingerprintNamed) {
  // Taken anew ahead of the later changes, so that each comparison covers a single step and not
  // all that happened since the start.
  auto before = now();
  install("flake8_bugbear", "24.2.6");
  EXPECT_NE(now().fingerprint, before.fingerprint);
  EXPECT_EQ(changes_since(before), std::vector<std::string>{"flake8-bugbear 24.2.6 installed"});

  before = now();
  // No snapshot is taken between the removal and the install, so the two count as one move from
  // 2.10.0 to 2.11.1.
  uninstall("pycodestyle", "2.10.0");
  install("pycodestyle", "2.11.1");
  EXPECT_NE(now().fingerprint, before.fingerprint);
  EXPECT_EQ(changes_since(before), std::vector<std::string>{"pycodestyle 2.10.0 -> 2.11.1"});

  // A rebuilt wheel of the same version, reinstalled: a new dist-info directory.
  before = now();
  uninstall("flake8", "7.0.0");
  install("flake8", "7.0.0", "", "rebuilt");
  EXPECT_NE(now().fingerprint, before.fingerprint);
  EXPECT_EQ(changes_since(before), std::vector<std::string>{"flake8 7.0.0 changed"});

  before = now();
  uninstall("flake8_bugbear", "24.2.6");
  EXPECT_EQ(changes_since(before), std::vector<std::string>{"flake8-bugbear 24.2.6 removed"});

  // A path file rewritten in place leaves the directory as it was.
  before = now();
  // No `moved()` follows: the new fingerprint has to come from the path file itself, since the
  // directory's times give no hint.
  write(site_ + "/distutils-precedence.pth", "/somewhere/else\n");
  EXPECT_NE(now().fingerprint, before.fingerprint);

  // The environment rebuilt with the system's packages.
  before = now();
  write(env_ + "/pyvenv.cfg", cfg(true, env_, "/nowhere/bin"));
  EXPECT_NE(now().fingerprint, before.fingerprint);
  // With nothing changed in between, two snapshots must agree, or a fingerprint could not serve as
  // a key.
  EXPECT_EQ(now().fingerprint, now().fingerprint);
}

TEST_F(InstalledTree, TwoClonesOfOneEnvironmentKeyAlike) {
  const std::string other = tmp_ / "clone/.venv";
  fs::create_directories(tmp_ / "clone");
  // `copy_symlinks` keeps `lib64` a link. Followed instead, it would become a second real
  // directory, and the clone would no longer have the same shape.
  fs::copy(env_, other, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  write(other + "/pyvenv.cfg", cfg(false, other));
  auto a = installed_in(env_, memo_, nanoseconds(0));
  // A separate memo makes the clone's fingerprint come from its own files, so nothing remembered
  // for the first environment can make the two agree.
  auto b = installed_in(other, tmp_ / "other-memo", nanoseconds(0));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->fingerprint, b->fingerprint);
}

TEST_F(InstalledTree, TheSystemsDirectoriesCountWhenTheEnvironmentSeesThem) {
  const std::string prefix = tmp_ / "python";
  const std::string system = prefix + "/lib/python3.11/site-packages";
  fs::create_directories(prefix + "/bin");
  install("black", "24.1.0", system);
  write(env_ + "/pyvenv.cfg", cfg(true, env_, prefix + "/bin"));
  const auto seen = now();
  // The environment's own directory comes first and the system's second. The latter lies outside
  // the environment and is shown by its full path.
  ASSERT_EQ(seen.directories.size(), 2u);
  EXPECT_EQ(seen.directories[1].shown, system);
  EXPECT_EQ(seen.directories[1].distributions.at(0).name, "black");

  install("isort", "5.13.2", system);
  EXPECT_EQ(changes_since(seen), std::vector<std::string>{"isort 5.13.2 installed"});

  // `home` still points at the prefix and its packages are still on disk; the flag alone takes
  // them out.
  write(env_ + "/pyvenv.cfg", cfg(false, env_, prefix + "/bin"));
  EXPECT_EQ(now().directories.size(), 1u);
}

TEST_F(InstalledTree, AnUnchangedDirectoryIsTakenFromTheMemo) {
  const auto first = now();
  // Searching backwards from position 0 can match at the very start alone, so this is a prefix
  // test.
  EXPECT_EQ(read(memo_).rfind(INSTALLED_MEMO_HEADER, 0), 0u);
  // Bytes changed behind the directory's back, as no installer changes them:
  // the memo answers, which proves the files were not read again.
  std::ofstream(site_ + "/flake8-7.0.0.dist-info/RECORD", std::ios::trunc) << "edited in place\n";
  EXPECT_EQ(now().fingerprint, first.fingerprint);
  // Without the memo, the same tree reads differently.
  EXPECT_NE(now(tmp_ / "fresh-memo").fingerprint, first.fingerprint);
}

TEST_F(InstalledTree, ADamagedMemoCostsOnlyARead) {
  const auto first = now();
  std::ofstream(site_ + "/flake8-7.0.0.dist-info/RECORD", std::ios::trunc) << "edited in place\n";
  // Read through another memo, so `memo_` keeps its outdated answer. From here on
  // `first.fingerprint` would mean that the memo answered and `truth` that the files were read,
  // which is why the two must differ.
  const std::string truth = now(tmp_ / "fresh-memo").fingerprint;
  ASSERT_NE(truth, first.fingerprint);

  // Every memo line but the header names a digest of what follows it: a
  // damaged line is dropped, so the directory is read again.
  std::string memo = read(memo_);
  const auto site = memo.find("\tsite\t");
  ASSERT_NE(site, std::string::npos);
  // The search starts at the site line, so that the damage lands there and not in an earlier line.
  // It turns `flake8` into `fXake8` and keeps the length, leaving the digest as the way to notice.
  memo[memo.find("flake8-7.0.0.dist-info", site) + 1] = 'X';
  write(memo_, memo);
  EXPECT_EQ(now().fingerprint, truth);
  // The memo is whole again, and answers.
  EXPECT_NE(read(memo_), memo);
  EXPECT_EQ(now().fingerprint, truth);

  write(memo_, "not a memo\n");
  EXPECT_EQ(now().fingerprint, truth);
  // A good header over a line of nothing but tabs gets past the header check and tests the
  // handling of many empty fields.
  write(memo_, std::string(INSTALLED_MEMO_HEADER) + "\n" + std::string(5000, '\t') + "\n");
  EXPECT_EQ(now().fingerprint, truth);
}

TEST_F(InstalledTree, ADirectoryThatChangedLatelyIsReadEveryTime) {
  // The tree was written moments ago, well within the hour asked for, so its listing must not be
  // stored: a later change could still carry the same timestamp.
  ASSERT_TRUE(installed_in(env_, memo_, std::chrono::hours(1)));
  EXPECT_EQ(read(memo_).find("\tsite\t"), std::string::npos);
  const auto first = installed_in(env_, memo_, std::chrono::hours(1));
  std::ofstream(site_ + "/flake8-7.0.0.dist-info/RECORD", std::ios::trunc) << "still writing\n";
  const auto second = installed_in(env_, memo_, std::chrono::hours(1));
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->fingerprint, second->fingerprint);
}

TEST_F(InstalledTree, OnlyWhatChangedInADirectoryIsReadAgain) {
  const auto first = now();
  // An install elsewhere in the directory leaves flake8's entry as it was:
  // its fingerprint comes from the memo even though the directory changed.
  std::ofstream(site_ + "/flake8-7.0.0.dist-info/RECORD", std::ios::trunc) << "edited in place\n";
  // This is flake8's fingerprint as the edited file gives it, read through a memo of its own.
  // Seeing it again below would mean the entry was read again.
  const std::string kept = now(tmp_ / "unused").distributions()[0].fingerprint;
  install("flake8_bugbear", "24.2.6");
  const auto after = now();
  // Sorted by name the list is flake8, flake8-bugbear, pycodestyle, so index 0 is flake8 before
  // and after the install.
  ASSERT_EQ(after.distributions().size(), 3u);
  EXPECT_EQ(after.distributions()[0].name, "flake8");
  EXPECT_NE(after.distributions()[0].fingerprint, kept);
  EXPECT_EQ(after.distributions()[0].fingerprint, first.distributions()[0].fingerprint);
}

TEST_F(InstalledTree, WhatCannotBeReadIsAnError) {
  fs::remove_all(site_ + "/flake8-7.0.0.dist-info");
  // A directory in the place of RECORD cannot be read as a file even by root, whom cleared
  // permission bits would not stop.
  fs::create_directories(site_ + "/flake8-7.0.0.dist-info/RECORD");
  const auto set = installed_in(env_, memo_, nanoseconds(0));
  ASSERT_FALSE(set);
  EXPECT_NE(set.error().render().find("flake8-7.0.0.dist-info/RECORD"), std::string::npos)
      << set.error().render();
}

TEST_F(InstalledTree, AMemoThatCannotBeWrittenIsNoError) {
  const auto set = installed_in(env_, tmp_ / "no/such/dir/memo", nanoseconds(0));
  ASSERT_TRUE(set);
  EXPECT_EQ(set->distributions().size(), 2u);
}

TEST_F(InstalledTree, EggInfoInEveryShape) {
  write(site_ + "/Pygments-2.14.0.egg-info/PKG-INFO", "Name: Pygments\nVersion: 2.14.0\n");
  write(site_ + "/six-1.16.0.egg-info", "Name: six\nVersion: 1.16.0\n");
  // These entries were written without `install()`, so the directory's time has to be moved on
  // here.
  moved(site_);
  const auto before = now();
  // The two from `SetUp` plus one egg-info directory and one that is a single file.
  ASSERT_EQ(before.distributions().size(), 4u);
  write(site_ + "/Pygments-2.14.0.egg-info/entry_points.txt", "[pygments.lexers]\nx = y\n");
  // The new file lies inside the egg-info directory, so that directory's time moves on as well as
  // the one above it.
  moved(site_ + "/Pygments-2.14.0.egg-info");
  moved(site_);
  EXPECT_EQ(changes_since(before), std::vector<std::string>{"pygments 2.14.0 changed"});
}

}  // namespace
}  // namespace pondrik
