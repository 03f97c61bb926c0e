// The command line as a user meets it: help, version, usage errors, the start
// directory and how errors are reported.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "harness.hpp"

using harness::pondrik;
using harness::RunOptions;
using harness::Scratch;

namespace {

// Drives the built pondrik binary as a child process and compares its exit status, standard output
// and standard error with what a user should see. Each test passes an argument list, and where
// needed a start directory and environment through the harness options, then reads the captured
// result. Where a status is checked, help and version expect 0 with their text on stdout, and
// failures expect 2 with a message on stderr. Tests that need a directory make their own Scratch,
// so none depends on another.
TEST(Cli, VersionAndHelpGoToStdoutWithExitZero) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"--version"}, {"-V"}}) {
    auto r = pondrik(args);
    EXPECT_EQ(r.exit, 0);
    // PONDRIK_VERSION must be a string literal macro, joined to its neighbours at compile time,
    // and must have the value the binary was built with, or this exact match fails.
    EXPECT_EQ(r.out, "pondrik " PONDRIK_VERSION "\n");
    EXPECT_EQ(r.err, "");
  }
  auto help = pondrik({"--help"});
  EXPECT_EQ(help.exit, 0);
  EXPECT_NE(help.out.find("A small, fast pre-commit hook runner for Python repos \xE2\x80\x94 "
                          "silent until there's something to say"),
            std::string::npos);
  // Subcommands are listed in this order.
  const auto run = help.out.find("  run ");
  // The two leading blanks matter: without them this search could match inside `uninstall`. A name
  // that is missing gives npos, the largest size_t, so a missing `run` fails the first comparison.
  const auto install = help.out.find("  install ");
  const auto uninstall = help.out.find("  uninstall ");
  const auto stats = help.out.find("  stats ");
  const auto guide = help.out.find("  guide ");
  EXPECT_LT(run, install);
  EXPECT_LT(install, uninstall);
  EXPECT_LT(uninstall, stats);
  EXPECT_LT(stats, guide);
  EXPECT_NE(help.out.find("Raise the default log level to `debug` (`PONDRIK_LOG` still wins)"),
            std::string::npos);
  EXPECT_EQ(pondrik({"-h"}).out, help.out);
  EXPECT_EQ(pondrik({"help"}).out, help.out);
}

TEST(Cli, RunAndGuideShowTheirLongHelp) {
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"run", "--help"}, {"help", "run"}}) {
    auto r = pondrik(args);
    EXPECT_EQ(r.exit, 0);
    EXPECT_NE(r.out.find("  PONDRIK_SKIP=\"a,b\"        drops steps by name, for one run only\n"),
              std::string::npos);
  }
  auto guide = pondrik({"help", "guide"});
  EXPECT_EQ(guide.exit, 0);
  EXPECT_NE(guide.out.find("detection looks at it alone and never walks up, so point this at the "
                           "repository root."),
            std::string::npos);
  auto stats = pondrik({"stats", "--help"});
  EXPECT_NE(stats.out.find("How far back to look"), std::string::npos);
  EXPECT_NE(stats.out.find("30"), std::string::npos);
}

TEST(Cli, UsageErrorsGoToStderrWithExitTwo) {
  // Some values sit at an edge. 4294967296 is 2^32, one past the 4294967295 that the next test has
  // accepted. -18446744073709551615 is -(2^64 - 1), which strtoull would wrap round to 1, so the
  // sign itself must be refused. The `--repo` value ends in a byte that is not valid UTF-8. No
  // case may be empty, because args.back() labels the failures.
  const std::vector<std::vector<std::string>> cases = {
      {"-v", "-v"},
      {"--root", "a", "--root", "b"},
      {"frobnicate"},
      {"--bogus"},
      {"guide", "Setup"},
      {"guide", "Triage"},
      {"stats", "--days", "-1"},
      {"stats", "--days", "4294967296"},
      {"stats", "--days", "0x10"},
      {"stats", "--days", "+5"},
      {"stats", "--days", "-18446744073709551615"},
      {"stats", "--days"},
      {"stats", "--repo", "a\xFF"},
      {"run", "extra"},
  };
  for (const auto& args : cases) {
    auto r = pondrik(args);
    EXPECT_EQ(r.exit, 2) << args.back();
    EXPECT_EQ(r.out, "") << args.back();
    EXPECT_NE(r.err, "") << args.back();
  }
}

TEST(Cli, GlobalOptionsMayFollowTheSubcommand) {
  Scratch dir;
  // Not a repository, so every accepted form fails at git, not at the parser.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"run", "--verbose", "--root", dir.path()},
           {"--root=" + dir.path(), "stats", "--days=0", "--json", "--repo=app"},
           {"stats", "--root", dir.path(), "--days", "4294967295"}}) {
    // The first case passes --verbose, whose debug lines would come before the error on stderr;
    // `off` silences them so that starts_with below meets the error at the start.
    auto r = pondrik(args, {.env = {{"PONDRIK_LOG", "off"}}});
    EXPECT_EQ(r.exit, 2);
    EXPECT_TRUE(
        r.err.starts_with("pondrik: `git rev-parse --path-format=absolute --show-toplevel "
                          "--git-dir --git-common-dir --short HEAD` failed: fatal: not a "
                          "git repository"))
        << r.err;
  }
}

TEST(Cli, RootThatIsNotARepositoryFailsWithOneLine) {
  Scratch dir;
  for (const auto& args : std::vector<std::vector<std::string>>{{"--root", dir.path()},
                                                                {"--root", dir.path(), "install"},
                                                                {"--root", dir.path(), "uninstall"},
                                                                {"--root", dir.path(), "stats"}}) {
    auto r = pondrik(args);
    EXPECT_EQ(r.exit, 2);
    EXPECT_EQ(r.out, "");
    ASSERT_TRUE(
        r.err.starts_with("pondrik: `git rev-parse --path-format=absolute --show-toplevel "
                          "--git-dir --git-common-dir --short HEAD` failed: "));
    // The first newline must be the last character. For an empty err both sides would be npos,
    // since size() - 1 wraps round, and the check would pass; the ASSERT above rules that out.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    EXPECT_NE(r.err.find("not a git repository"), std::string::npos);
  }
}

TEST(Cli, RemovedCurrentDirectoryWithoutRootIsReported) {
  Scratch dir;
  const std::string gone = dir / "gone";
  ASSERT_EQ(::mkdir(gone.c_str(), 0755), 0);
  // The harness changes into the directory before exec; remove it from under a
  // shell that then execs pondrik.
  for (const std::string sub : {"run", "install", "uninstall", "stats", "guide"}) {
    // After the script, `sh` fills $0, the doomed directory $1 and the binary $2, while the
    // subcommand is pasted into the script text. `exec` replaces the shell, so r.exit is pondrik's
    // own status.
    auto r = harness::run({"/bin/sh", "-c", "cd \"$1\" && rmdir \"$1\" && exec \"$2\" " + sub, "sh",
                           gone, harness::bin()});
    // Sets the directory up for the next pass. It also proves that the script removed it, because
    // mkdir fails on a directory that still exists.
    ASSERT_EQ(::mkdir(gone.c_str(), 0755), 0);
    EXPECT_EQ(r.exit, 2) << sub;
    EXPECT_TRUE(r.err.starts_with("pondrik: cannot determine the current directory; pass --root: "))
        << r.err;
    EXPECT_NE(r.err.find("(os error 2)"), std::string::npos) << r.err;
  }
}

TEST(Cli, LogFilterVariableDecidesWhatIsLogged) {
  Scratch dir;
  dir.git_init();
  // A variable that is set but empty still outranks -v, so no debug line naming git appears; the
  // next run, with the variable not given, shows that -v alone does print it.
  auto quiet = pondrik({"--root", dir.path(), "stats", "-v"}, {.env = {{"PONDRIK_LOG", ""}}});
  EXPECT_EQ(quiet.err.find("git rev-parse"), std::string::npos) << quiet.err;
  auto verbose = pondrik({"--root", dir.path(), "stats", "-v"}, {.env = {{"NO_COLOR", "1"}}});
  EXPECT_NE(verbose.err.find("git rev-parse"), std::string::npos) << verbose.err;
  EXPECT_EQ(verbose.err.find("\x1b["), std::string::npos) << "NO_COLOR turns colour off";
  auto by_target =
      pondrik({"--root", dir.path(), "stats"}, {.env = {{"PONDRIK_LOG", "warn,pondrik=debug"}}});
  EXPECT_NE(by_target.err.find("git rev-parse"), std::string::npos);
  auto bad = pondrik({"--root", dir.path(), "stats"}, {.env = {{"PONDRIK_LOG", "loud"}}});
  EXPECT_EQ(bad.err.find("git rev-parse"), std::string::npos) << "bad filter: default warn";
  auto bad_verbose =
      pondrik({"--root", dir.path(), "stats", "-v"}, {.env = {{"PONDRIK_LOG", "debug,=x"}}});
  EXPECT_NE(bad_verbose.err.find("git rev-parse"), std::string::npos) << "bad filter: -v decides";
}

}  // namespace

namespace {

TEST(Cli, ClosedStdoutFailsAtTheFinalFlushWithTheBareSystemError) {
  auto r = pondrik({"guide", "tune"}, {.close_stdout = true});
  EXPECT_EQ(r.exit, 2);
  EXPECT_EQ(r.err, "pondrik: Bad file descriptor (os error 9)\n");
}

TEST(Cli, BrokenPipeIsAnErrorNotASignal) {
  // The reader goes away before pondrik writes; SIGPIPE is ignored so the write
  // fails with EPIPE and pondrik reports it.
  auto r = harness::run({"/bin/sh", "-c",
                         "exec 3>&1; (sleep 0.3; \"$0\" guide tune; echo \"exit $?\" >&3) | true",
                         harness::bin()});
  // File descriptor 3 carries the status past the dead pipe to the captured output. Death by
  // SIGPIPE would show here as `exit 141`, which is 128 + 13.
  EXPECT_NE(r.out.find("exit 2"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.err.find("pondrik: Broken pipe (os error 32)\n"), std::string::npos) << r.err;
}

TEST(Cli, UsageErrorsShowTheUsageOfTheCommandBeingParsed) {
  auto r = pondrik({"stats", "--days", "x"});
  EXPECT_EQ(r.exit, 2);
  EXPECT_NE(r.err.find("Usage: pondrik stats [OPTIONS]"), std::string::npos) << r.err;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--verbose=false", "guide", "tune"}, {"stats", "--json=false"}}) {
    auto flag = pondrik(args);
    EXPECT_EQ(flag.exit, 2) << "a flag takes no value: " << args.back();
    EXPECT_EQ(flag.out, "");
  }
}

TEST(Cli, ColourStaysOnUnlessNoColorIsARealValue) {
  Scratch dir;
  dir.git_init();
  for (const auto& [value, colour] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {std::nullopt, true}, {"", true}, {"\xFF", true}, {"1", false}}) {
    // -v makes the run log to stderr, since without log lines there would be no colour to look
    // for. nullopt leaves NO_COLOR unset; an empty value and one that is not valid UTF-8 both
    // count as no value.
    auto r = pondrik({"--root", dir.path(), "stats", "-v"}, {.env = {{"NO_COLOR", value}}});
    EXPECT_EQ(r.err.find("\x1b[") != std::string::npos, colour) << value.value_or("unset");
  }
}

TEST(Cli, GitIsRunFromPathOnly) {
  Scratch dir;
  // A `git` that cannot be executed is reported as such.
  dir.write("bin/git", "#!/bin/sh\necho fake\n", 0644);
  // PATH holds one directory whose `git` exists without execute permission, so the failure is
  // EACCES (13) rather than ENOENT (2).
  auto denied = pondrik({"--root", dir.path(), "install"}, {.env = {{"PATH", dir / "bin"}}});
  EXPECT_EQ(denied.exit, 2);
  EXPECT_EQ(denied.err,
            "pondrik: cannot run `git rev-parse --path-format=absolute --show-toplevel --git-dir "
            "--git-common-dir --short HEAD`: Permission denied (os error "
            "13)\n");
  // With PATH unset, a `git` file in the start directory is never run: the
  // system's default search path is used.
  dir.write("git", "#!/bin/sh\necho IMPOSTOR >&2; exit 1\n", 0755);
  auto unset = pondrik({"install"}, {.cwd = dir.path(), .env = {{"PATH", std::nullopt}}});
  EXPECT_EQ(unset.exit, 2);
  EXPECT_EQ(unset.err.find("IMPOSTOR"), std::string::npos) << unset.err;
  // Git's own message proves that a real git ran, so the missing IMPOSTOR text is not merely the
  // result of git not being found.
  EXPECT_NE(unset.err.find("not a git repository"), std::string::npos) << unset.err;
}

}  // namespace
