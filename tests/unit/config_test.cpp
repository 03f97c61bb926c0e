/*
 * Writes small TOML files into a scratch directory, loads them with load_config and compares the
 * resulting steps, settings, warnings or errors. Layers build on each other: the built-in steps,
 * then pyproject.toml, then hooks.local.toml in the git directory, and PONDRIK_SKIP takes steps
 * out at the end. Most tests go through the fixture's write helpers and then load or load_error,
 * which read whatever is on disk at that moment. Files stay in place between loads within a test,
 * so a test that needs one gone must remove or overwrite it. The environment variable is shared by
 * the whole process and has to be cleared around its use.
 */
#include "config.hpp"

#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace pondrik {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

// How the cause ends for a step entry of the wrong shape, whichever part is wrong: a missing
// command, a negative timeout and a bare number in the list give the same words, so only the
// position tells them apart.
const std::string BAD_ENTRY = "data did not match any variant of untagged enum StepSpec";

// A scratch repository root, removed with everything in it.
class ConfigTest : public ::testing::Test {
 protected:
  // A PONDRIK_SKIP inherited from the caller's shell would drop steps from the loaded lists and
  // break the name comparisons, so it is cleared before each test. The failed assertion on the
  // directory keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(tmp_.created());
    root_ = tmp_.path();
    ::unsetenv("PONDRIK_SKIP");
  }

  // Makes missing parent directories, so writing the overlay also brings .git into being. A second
  // write to the same path replaces the content, and the temporary stream closes at the end of the
  // statement, so the file is complete before a load.
  void write(const std::string& rel, const std::string& text) {
    const fs::path path = fs::path(root_) / rel;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  void pyproject(const std::string& text) { write("pyproject.toml", text); }
  void overlay(const std::string& text) { write(".git/hooks.local.toml", text); }
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }

  // For documents expected to load. The streamed message is evaluated only when the check fails,
  // so error() is not asked of a good result. A failure is reported without leaving the test,
  // which goes on with an empty Config.
  Config load() {
    auto config = load_config(root_, root_ + "/.git");
    EXPECT_TRUE(config) << config.error().render();
    return config ? *config : Config{};
  }
  // The reverse of load: an unexpected success is reported and an empty Error returned, so callers
  // never ask a good result for its error.
  Error load_error() {
    auto config = load_config(root_, root_ + "/.git");
    EXPECT_FALSE(config);
    return config ? Error{} : config.error();
  }

  // GoogleTest builds a new fixture for each test, so no file carries over from one test to the
  // next.
  TempDir tmp_{"pondrik-config"};
  std::string root_;
};

Words names(const std::vector<Step>& steps) {
  Words out;
  for (const auto& s : steps) out.push_back(s.name);
  return out;
}

TEST_F(ConfigTest, WithoutFilesTheBuiltinRegistryStands) {
  // Both a root without .git and one with an empty .git count as having no overlay. A .git that is
  // a file is another matter and fails the load.
  for (bool with_git_dir : {false, true}) {
    if (with_git_dir) fs::create_directory(path(".git"));
    const Config config = load();
    EXPECT_EQ(names(config.fix), (Words{"ruff fix", "ruff format"}));
    EXPECT_EQ(names(config.check), (Words{"ruff check", "ty check"}));
    EXPECT_FALSE(config.log);
  }
}

// A plain key replaces the list built so far and its extend_ key appends to it; within one file
// the plain key is applied first. With extend_check = ["b"] written above check = ["a"], the
// result is still a, b. A name given as an empty string is kept, not replaced by one made from the
// command.
TEST_F(ConfigTest, LayersReplaceExtendAndOverride) {
  struct Case {
    const char* what;
    // Without a value the file is not written at all, which is not the same as an empty file.
    std::optional<std::string> pyproject, overlay;
    Words fix, check;
    std::optional<std::string> log;
  } cases[] = {
      {"overlay extends when pyproject has no table",
       "[project]\nname = \"x\"\n[tool.black]\nline-length = 88\n",
       "extend_check = [\"bandit -q -r src\"]\n",
       {"ruff fix", "ruff format"},
       {"ruff check", "ty check", "bandit"},
       {}},
      {"a later check discards earlier extensions",
       "[tool.pondrik]\nextend_check = [\"bandit -q -r src\"]\n",
       "check = [\"ruff check --quiet\"]\n",
       {"ruff fix", "ruff format"},
       {"ruff check"},
       {}},
      {"check then extend_check whatever the file order",
       {},
       "extend_check = [\"b\"]\ncheck = [\"a\"]\nextend_fix = [\"f2\"]\nfix = [\"f1\"]\n",
       {"f1", "f2"},
       {"a", "b"},
       {}},
      {"an empty check list is kept, and the overlay can still extend it",
       "[tool.pondrik]\ncheck = []\nextend_fix = []\n",
       "extend_check = [\"mypy .\"]\n",
       {"ruff fix", "ruff format"},
       {"mypy ."},
       {}},
      {"no checks at all", "[tool.pondrik]\ncheck = []\n", {}, {"ruff fix", "ruff format"}, {}, {}},
      {"the overlay's log wins",
       "[tool.pondrik]\nlog = \"repo.jsonl\"\n",
       "log = \"~/mine.jsonl\"\n",
       {"ruff fix", "ruff format"},
       {"ruff check", "ty check"},
       "~/mine.jsonl"},
      {"a log set only in pyproject stands",
       "[tool.pondrik]\nlog = \"repo.jsonl\"\n",
       "extend_checks = [\"typo\"]\n",
       {"ruff fix", "ruff format"},
       {"ruff check", "ty check"},
       "repo.jsonl"},
      {"misspelt and unknown keys are ignored",
       "[tool.pondrik]\nextend_checks = [\"x\"]\nfixes = 3\n[tool.pondrik.other]\na = 1\n",
       {},
       {"ruff fix", "ruff format"},
       {"ruff check", "ty check"},
       {}},
      {"tables, arrays of tables and TOML 1.1 inline tables",
       "[tool.pondrik]\n"
       "fix = [\n  { cmd = \"ruff format\",\n    env = \"x\", },\n]\n"
       "[[tool.pondrik.check]]\nname = \"\"\ncmd = \"ty check\"\n",
       {},
       {"ruff format"},
       {""},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A case without one of the files would otherwise read the one left by the case before.
    // Removing a path that does not exist is no error, so the first round passes too.
    fs::remove(path("pyproject.toml"));
    fs::remove(path(".git/hooks.local.toml"));
    if (c.pyproject) pyproject(*c.pyproject);
    if (c.overlay) overlay(*c.overlay);
    const Config config = load();
    EXPECT_EQ(names(config.fix), c.fix);
    EXPECT_EQ(names(config.check), c.check);
    EXPECT_EQ(config.log, c.log);
  }
}

// Covers the extremes a setting may take and the defaults of those left out: files are passed, and
// output has no line limit.
TEST_F(ConfigTest, TableEntriesKeepTheirSettings) {
  pyproject(
      "[tool.pondrik]\n"
      "check = [{ name = \"ty\", cmd = \"ty check\", timeout_s = 9223372036854775807, "
      "max_output_lines = 200 },\n"
      "  { cmd = \"moskett run -- -q\", pass_files = false, timeout_s = 0 }]\n");
  const Config config = load();
  ASSERT_EQ(config.check.size(), 2u);
  EXPECT_EQ(config.check[0].name, "ty");
  // The largest signed 64-bit number is kept as seconds. Converting it to a finer unit such as
  // nanoseconds would overflow, so code that uses the timeout must allow for that.
  EXPECT_EQ(config.check[0].timeout, std::chrono::seconds(9223372036854775807));
  EXPECT_EQ(config.check[0].max_output_lines, 200u);
  EXPECT_TRUE(config.check[0].pass_files);
  // The name made from a command stops before its first option here: `moskett run -- -q` gives
  // `moskett run`, while argv keeps all four words.
  EXPECT_EQ(config.check[1].name, "moskett run");
  EXPECT_EQ(config.check[1].argv, (Words{"moskett", "run", "--", "-q"}));
  EXPECT_FALSE(config.check[1].pass_files);
  // Zero is kept as a set value, not taken for a missing timeout.
  EXPECT_EQ(config.check[1].timeout, std::chrono::seconds(0));
  EXPECT_FALSE(config.check[1].max_output_lines);
}

TEST_F(ConfigTest, TopLevelExcludesAddUpAndReachEveryStep) {
  // The repository's patterns hold for the overlay's steps too, and the
  // overlay's for the repository's; an entry's own come first.
  pyproject(
      "[tool.pondrik]\n"
      "exclude = [\"tests/fixtures/**\"]\n"
      "fix = [\"black\"]\n"
      "check = [{ cmd = \"lint\", exclude = [\"*_pb2.py\"] }]\n");
  overlay("exclude = [\"scratch/\"]\nextend_check = [\"types\"]\n");
  const Config config = load();
  const Words top{"tests/fixtures/**", "scratch/"};
  EXPECT_EQ(config.exclude, top);
  ASSERT_EQ(config.fix.size(), 1u);
  EXPECT_EQ(config.fix[0].exclude, top);
  ASSERT_EQ(config.check.size(), 2u);
  // The full order: the entry's own pattern, then the repository's, then the overlay's.
  EXPECT_EQ(config.check[0].exclude, (Words{"*_pb2.py", "tests/fixtures/**", "scratch/"}));
  EXPECT_EQ(config.check[1].exclude, top);

  // Without any top-level list, only the entry's own patterns apply.
  overlay("");
  // The overlay is now an empty file, which loads as one without keys, so nothing of the first
  // half remains.
  pyproject("[tool.pondrik]\ncheck = [{ cmd = \"lint\", exclude = [] }, \"types\"]\n");
  const Config plain = load();
  EXPECT_TRUE(plain.exclude.empty());
  for (const auto& step : plain.check) EXPECT_TRUE(step.exclude.empty()) << step.name;
}

TEST_F(ConfigTest, DocumentsThatDoNotFitFailToParse) {
  struct Case {
    std::string pyproject;
    std::string cause;  // the end of the reader's message
  } cases[] = {
      {"[tool.pondrik]\nlog = 5\n", "`tool.pondrik.log` must be a string, not an integer"},
      {"[tool.pondrik]\nfix = \"ruff format\"\n",
       "`tool.pondrik.fix` must be an array, not a string"},
      {"[tool]\npondrik = 1\n", "`tool.pondrik` must be a table, not an integer"},
      {"# tools\ntool = [1]\n", "`tool` must be a table, not an array"},
      {"[tool.pondrik]\ncheck = [{ name = \"x\" }]\n", BAD_ENTRY},
      {"[tool.pondrik]\ncheck = [{ cmd = \"x\", timeout_s = -1 }]\n", BAD_ENTRY},
      {"[tool.pondrik]\ncheck = [{ cmd = \"x\", timeout_s = 1.5 }]\n", BAD_ENTRY},
      {"[tool.pondrik]\ncheck = [{ cmd = \"x\", timeout_s = \"10\" }]\n", BAD_ENTRY},
      {"[tool.pondrik]\ncheck = [{ cmd = \"x\", max_output_lines = -5 }]\n", BAD_ENTRY},
      {"[tool.pondrik]\ncheck = [{ cmd = \"x\", pass_files = \"no\" }]\n", BAD_ENTRY},
      {"[tool.pondrik]\ncheck = [{ cmd = \"x\", name = 1 }]\n", BAD_ENTRY},
      {"[tool.pondrik]\ncheck = [{ cmd = [\"x\"] }]\n", BAD_ENTRY},
      {"[tool.pondrik]\ncheck = [\"ok\", 3]\n", BAD_ENTRY},
      {"[tool.pondrik]\ncheck = [{ cmd = \"x\", exclude = \"*.pyi\" }]\n", BAD_ENTRY},
      {"[tool.pondrik]\ncheck = [{ cmd = \"x\", exclude = [1] }]\n", BAD_ENTRY},
      {"[tool.pondrik]\nexclude = \"tests/**\"\n",
       "`tool.pondrik.exclude` must be an array of strings, not a string"},
      {"[tool.pondrik]\nexclude = [\"a\", 2]\n",
       "`tool.pondrik.exclude` entries must be strings, not an integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pyproject);
    pyproject(c.pyproject);
    const Error e = load_error();
    EXPECT_EQ(e.message, "cannot parse " + path("pyproject.toml"));
    // Stops before causes[0] is read from an empty list.
    ASSERT_EQ(e.causes.size(), 1u);
    EXPECT_TRUE(e.causes[0].ends_with(c.cause)) << e.causes[0];
    EXPECT_TRUE(e.causes[0].starts_with("line 2, column ")) << e.causes[0];
  }
}

// The whole document has to be valid TOML: a fault in another tool's table, as in the first row,
// fails the load as well.
TEST_F(ConfigTest, SyntaxErrorsAnywhereFailWithTheirPosition) {
  struct Case {
    std::string text;
    std::string position;
  } cases[] = {
      {"[tool.pondrik]\ncheck = []\n[tool.black]\nline-length = = 88\n", "line 4, column "},
      {"[tool.ruff]\nx = 1\nx = 2\n", "line 3, column "},  // duplicate key
      {"[tool.pondrik]\nlog = 'unterminated\n", "line 2, column "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    pyproject(c.text);
    // Had this been read, the `&&` would be refused under the overlay's name, and the message
    // check below would fail.
    overlay("check = [\"a && b\"]\n");  // never read once pyproject fails
    const Error e = load_error();
    EXPECT_EQ(e.message, "cannot parse " + path("pyproject.toml"));
    ASSERT_EQ(e.causes.size(), 1u);
    EXPECT_TRUE(e.causes[0].starts_with(c.position)) << e.causes[0];
  }
  fs::remove(path("pyproject.toml"));
  // With pyproject.toml gone the overlay is read, and its repeated key is reported under its own
  // path.
  overlay("log = \"a\"\nlog = \"b\"\n");
  const Error e = load_error();
  EXPECT_EQ(e.message, "cannot parse " + path(".git/hooks.local.toml"));
}

// These files parse, but a command in them cannot be split into words. The message then names the
// layer in short form, not by full path, and the causes give first the command and then the
// reason.
TEST_F(ConfigTest, UnsplittableCommandsNameTheLayerAndTheCommand) {
  const std::string refusal_and =
      "`&&` needs a shell, and pondrik runs commands directly; split it into separate entries or "
      "wrap it in a script";
  overlay("check = [\"ruff check && ty check\"]\n");
  EXPECT_EQ(load_error().causes,
            (Words{"cannot use command `ruff check && ty check`", refusal_and}));
  EXPECT_EQ(load_error().message, ".git/hooks.local.toml");

  // The first bad entry of the first bad key in fix, check, extend_fix,
  // extend_check order, whatever the order in the file.
  pyproject(
      "[tool.pondrik]\n"
      "extend_check = [\"x 'open\"]\n"
      "check = [\"ok\", { name = \"n\", cmd = \"  \" }, \"a | b\"]\n"
      "extend_fix = [\"\"]\n");
  // The file lists extend_check first, but check comes earlier in the fixed order. Its first entry
  // is fine and its second is blank, so that one is reported, and `a | b` after it is not. The
  // overlay still holds its bad `&&` command, yet the repository's file is refused first.
  const Error e = load_error();
  EXPECT_EQ(e.message, "[tool.pondrik] in pyproject.toml");
  // The command is quoted as written, with both its spaces.
  EXPECT_EQ(e.causes, (Words{"cannot use command `  `", "the command is empty"}));
}

// Only a missing file counts as absent; any other trouble in reading one, as in the three cases
// here, is an error.
TEST_F(ConfigTest, FilesThatCannotBeReadFail) {
  fs::create_directory(path("pyproject.toml"));
  Error e = load_error();
  EXPECT_EQ(e.render(), "cannot read " + path("pyproject.toml") + ": Is a directory (os error 21)");

  // The directory has to go first, or the file of the same name could not be opened for writing.
  fs::remove(path("pyproject.toml"));
  // The lone byte E9 is not valid UTF-8, which is reported as a failure to read, not to parse.
  pyproject("[tool.pondrik]\nlog = \"caf\xE9\"\n");
  e = load_error();
  EXPECT_EQ(e.message, "cannot read " + path("pyproject.toml"));
  EXPECT_EQ(e.causes.size(), 1u);

  // A linked worktree: .git is a file, so the overlay's path is not a missing file.
  fs::remove(path("pyproject.toml"));
  // This works because nothing in this test has made .git a directory. Looking up a path below a
  // plain file gives error 20, not the "no such file" that would pass as absent.
  write(".git", "gitdir: /elsewhere/.git/worktrees/wt\n");
  e = load_error();
  EXPECT_EQ(e.render(),
            "cannot read " + path(".git/hooks.local.toml") + ": Not a directory (os error 20)");
}

// A linked worktree shares the overlay of its clone's common git directory.
TEST_F(ConfigTest, TheOverlayComesFromTheCommonGitDirectory) {
  write("common/hooks.local.toml", "check = [\"shared\"]\n");
  overlay("check = [\"ignored\"]\n");
  // Calls load_config directly because the load helper passes the root's own .git. The second
  // argument alone decides where the overlay is looked for, so the one in .git is not used.
  auto config = load_config(root_, path("common"));
  ASSERT_TRUE(config) << config.error().render();
  EXPECT_EQ(names(config->check), (Words{"shared"}));
}

TEST_F(ConfigTest, PathsInMessagesAreShownAsText) {
  const std::string odd = root_ + "/bad\xFF";
  // Making pyproject.toml a directory is a simple way to get an error that carries the path. The
  // byte FF cannot occur in UTF-8, and the message shows U+FFFD, the bytes EF BF BD, in its place.
  fs::create_directories(odd + "/pyproject.toml");
  auto config = load_config(odd, odd + "/.git");
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message, "cannot read " + root_ + "/bad\xEF\xBF\xBD/pyproject.toml");
}

TEST_F(ConfigTest, SkipAppliesAfterBothFilesToFixersAndChecks) {
  // The step to be skipped comes from the overlay, so its absence below shows that skipping
  // follows the merging of the layers.
  overlay("extend_check = [{ name = \"bandit\", cmd = \"bandit -r src\" }]\n");
  ::setenv("PONDRIK_SKIP", " bandit, ruff fix ,ty check", 1);
  // The list is split at commas and trimmed at the ends, while the space inside `ruff fix` stays.
  // load does not leave the test on a failed check, so the variable is still unset before the
  // comparisons.
  const Config config = load();
  ::unsetenv("PONDRIK_SKIP");
  EXPECT_EQ(names(config.fix), (Words{"ruff format"}));
  EXPECT_EQ(names(config.check), (Words{"ruff check"}));
}

TEST_F(ConfigTest, CacheCanBeTurnedOffPerStepOrEverywhere) {
  pyproject(
      "[tool.pondrik]\n"
      "check = [\"flake8\", { cmd = \"mypy\", cache = false }, "
      "{ cmd = \"pylint\", cache_inputs = [\".pylintrc\", \"setup.cfg\"] }]\n");
  Config config = load();
  EXPECT_TRUE(config.cache);
  ASSERT_EQ(config.check.size(), 3u);
  EXPECT_TRUE(config.check[0].cache);
  EXPECT_FALSE(config.check[1].cache);
  EXPECT_EQ(config.check[2].cache_inputs, (Words{".pylintrc", "setup.cfg"}));
  // pyproject.toml stays in place, so this switch reaches steps defined in the other file,
  // including flake8, which has no cache setting of its own.
  overlay("cache = false\n");
  config = load();
  EXPECT_FALSE(config.cache);
  for (const auto& step : config.check) EXPECT_FALSE(step.cache) << step.name;
  // A string is not taken as a boolean; the load fails and the error names the key.
  overlay("cache = \"no\"\n");
  EXPECT_NE(load_error().render().find("cache"), std::string::npos);
}

TEST_F(ConfigTest, NewStepKeysSelectFilesStagesAndBuiltins) {
  pyproject(
      "[tool.pondrik]\n"
      "fix = [{ builtin = \"trailing-whitespace\", args = [\"--markdown-linebreak-ext=md\"] }]\n"
      "check = [{ cmd = \"yamllint\", types = [\"yaml\"], exclude_types = [\"json\"] },\n"
      "  { name = \"no-print\", builtin = \"pygrep\", pattern = \"print\\\\(\", files = [\"*.py\"] "
      "},\n"
      "  { cmd = \"commitlint\", stages = [\"commit-msg\", \"manual\"] }]\n"
      "fail_fast = true\n");
  const Config config = load();
  EXPECT_TRUE(config.fail_fast);
  ASSERT_EQ(config.fix.size(), 1u);
  // A built-in without a name takes its id as the name, and without files it matches `*`, limited
  // to text files.
  const Step& ws = config.fix[0];
  EXPECT_EQ(ws.name, "trailing-whitespace");
  EXPECT_EQ(ws.builtin, "trailing-whitespace");
  EXPECT_EQ(ws.args, (Words{"--markdown-linebreak-ext=md"}));
  EXPECT_EQ(ws.files, (Words{"*"}));
  EXPECT_TRUE(ws.text_only);
  ASSERT_EQ(config.check.size(), 3u);
  // A type stands for a set of patterns: yaml becomes two in files, and an excluded json goes into
  // exclude. A command's step is not limited to text by this.
  EXPECT_EQ(config.check[0].files, (Words{"*.yaml", "*.yml"}));
  EXPECT_FALSE(config.check[0].text_only);
  EXPECT_EQ(config.check[0].exclude, (Words{"*.json"}));
  // The backslash is escaped twice on the way in, once for C++ and once for TOML, so the step ends
  // up with `print\(`.
  EXPECT_EQ(config.check[1].pattern, "print\\(");
  EXPECT_EQ(config.check[1].files, (Words{"*.py"}));
  EXPECT_TRUE(config.check[1].text_only);  // a built-in never reads a binary file
  EXPECT_TRUE(config.check[2].runs_at(Stage::CommitMsg));
  EXPECT_TRUE(config.check[2].runs_at(Stage::Manual));
  // Naming stages replaces the default, so a step listed for two stages does not run at this one.
  EXPECT_FALSE(config.check[2].runs_at(Stage::PreCommit));
  EXPECT_TRUE(config.warnings.empty());
}

// A key nobody reads is named, with the nearest known one; the run goes on.
TEST_F(ConfigTest, UnknownKeysAreNamedNotSilent) {
  pyproject(
      "[tool.pondrik]\n"
      "check = [{ cmd = \"lint\", timout_s = 5 }, { cmd = \"x\", colour = true }]\n"
      "fial_fast = true\n");
  const Config config = load();
  // An unknown key does not cost the step its place: both entries are loaded.
  ASSERT_EQ(config.check.size(), 2u);
  // Entries are counted from 0 within their list. A suggestion appears only for `timout_s`, one
  // letter away from a known key. Comparing the complete list also shows that no other warning was
  // given.
  EXPECT_EQ(
      config.warnings,
      (Words{"unknown key `timout_s` in `check[0]`; did you mean `timeout_s`?",
             "unknown key `colour` in `check[1]`", "unknown key `fial_fast` in `tool.pondrik`"}));
}

// The refused entries are: both a command and a built-in, neither of them, an unknown type, an
// unknown stage, and a type that cannot be excluded.
TEST_F(ConfigTest, AStepIsAProgramOrABuiltinAndNamesKnownKindsAndStages) {
  for (const char* entry :
       {"{ cmd = \"x\", builtin = \"check-yaml\" }", "{ name = \"x\" }",
        "{ cmd = \"x\", types = [\"yml\"] }", "{ cmd = \"x\", stages = [\"push\"] }",
        "{ cmd = \"x\", exclude_types = [\"text\"] }"}) {
    SCOPED_TRACE(entry);
    pyproject(std::string("[tool.pondrik]\ncheck = [") + entry + "]\n");
    // Only the refusal is checked, so the wording of these errors can change without touching the
    // test.
    EXPECT_FALSE(load_error().render().empty());
  }
}

TEST_F(ConfigTest, AStepSaysWhetherItReadsTheTree) {
  pyproject(
      "[tool.pondrik]\n"
      "check = [{ cmd = \"lint\" }, { cmd = \"lint\", reads = \"tree\" }, "
      "{ cmd = \"mypy\", reads = \"files\" }]\n");
  const Config config = load();
  ASSERT_EQ(config.check.size(), 3u);
  // Three states: no value when the entry says nothing, true for tree and false for files. Testing
  // the optional as a plain condition would mix up "not said" with "files".
  EXPECT_EQ(config.check[0].reads_tree, std::nullopt);
  EXPECT_EQ(config.check[1].reads_tree, true);
  EXPECT_EQ(config.check[2].reads_tree, false);
  pyproject("[tool.pondrik]\ncheck = [{ cmd = \"lint\", reads = \"everything\" }]\n");
  EXPECT_NE(load_error().render().find("line 2"), std::string::npos);
}

TEST(ReadOptional, MissingFileIsNothing) {
  auto text = read_optional("/nonexistent-pondrik-dir/pyproject.toml");
  ASSERT_TRUE(text);
  // The result has two levels: the outer one says that reading did not fail, the inner one that
  // there was no file. A missing parent directory counts as a missing file too.
  EXPECT_FALSE(*text);
}

}  // namespace
}  // namespace pondrik
