/*
 * Tests how step lists are built and then narrowed. Built-in tables and configured entries are
 * resolved into Step values, whole steps are kept or skipped by name, and each step picks its
 * files from the staged ones. The last two tests start from configuration text, so they also
 * depend on parse_overlay accepting the entry.
 */
#include "steps.hpp"

#include "config.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace pondrik {
namespace {

using Words = std::vector<std::string>;

std::vector<std::string> names(const std::vector<Step>& steps) {
  std::vector<std::string> out;
  for (const auto& s : steps) out.push_back(s.name);
  return out;
}

TEST(Steps, BuiltinRegistryTakesNamesFromTheTable) {
  const auto fix = builtin_steps(BUILTIN_FIX);
  const auto check = builtin_steps(BUILTIN_CHECK);
  EXPECT_EQ(names(fix), (Words{"ruff fix", "ruff format"}));
  EXPECT_EQ(names(check), (Words{"ruff check", "ty check"}));
  EXPECT_EQ(fix[0].argv, (Words{"ruff", "check", "--fix", "--quiet", "--"}));
  EXPECT_EQ(check[1].argv, (Words{"ty", "check", "--"}));
  for (const auto* list : {&fix, &check}) {
    for (const auto& step : *list) {
      // File names are appended after these words, so the closing `--` keeps a name from being
      // read as an option.
      EXPECT_EQ(step.argv.back(), "--") << step.name;
      EXPECT_TRUE(step.pass_files);
      EXPECT_FALSE(step.timeout);
      EXPECT_FALSE(step.max_output_lines);
    }
  }
}

TEST(Steps, DefaultNameIsTheLeadingNonFlagWords) {
  struct Case {
    Words argv;
    std::string name;
  } cases[] = {
      {{"ruff", "check", "--quiet"}, "ruff check"},
      {{"ty", "check"}, "ty check"},
      {{"bandit", "-q", "-r", "src"}, "bandit"},
      {{"tarvel", "scan", "--focus-args"}, "tarvel scan"},
      {{"moskett", "run", "--", "-q"}, "moskett run"},
      {{"python", "-m", "venv", ".venv"}, "python"},
      {{"-v", "tool"}, "-v"},
      {{"my tool", "check"}, "my tool check"},
      {{"", "x"}, " x"},  // the empty word is not a flag
      {{"a", "", "-b"}, "a "},
  };
  // The words before the first one starting with `-` are joined by single spaces, so `python -m
  // venv .venv` becomes `python`. If the very first word is a flag, it alone is the name: `-v
  // tool` gives `-v`. An empty word still adds its space, which is why `a`, an empty word and `-b`
  // give `a` with a trailing space.
  for (const auto& c : cases) EXPECT_EQ(default_step_name(c.argv), c.name);
}

TEST(Steps, ResolvesStringAndTableEntries) {
  auto plain = resolve_step(StepSpec("ruff check --quiet"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->name, "ruff check");
  EXPECT_EQ(plain->argv, (Words{"ruff", "check", "--quiet"}));
  EXPECT_TRUE(plain->pass_files);
  EXPECT_FALSE(plain->timeout);
  EXPECT_FALSE(plain->max_output_lines);

  // The fields are name, command, pass_files, timeout in seconds and output line limit. An unset
  // pass_files resolves to true, as it does for a plain string entry.
  auto ty = resolve_step(StepTable{"ty", "ty check", std::nullopt, 120, 200});
  ASSERT_TRUE(ty);
  EXPECT_EQ(ty->name, "ty");
  EXPECT_TRUE(ty->pass_files);
  EXPECT_EQ(ty->timeout, std::chrono::seconds(120));
  EXPECT_EQ(ty->max_output_lines, 200u);

  // A given 0 must stay a limit of 0 and not turn into "no limit": the runner kills at once on a
  // zero timeout and cuts all output at zero lines.
  auto moskett = resolve_step(StepTable{std::nullopt, "moskett run -- -q", false, 0, 0});
  ASSERT_TRUE(moskett);
  EXPECT_EQ(moskett->name, "moskett run");
  EXPECT_FALSE(moskett->pass_files);
  EXPECT_EQ(moskett->timeout, std::chrono::seconds(0));
  EXPECT_EQ(moskett->max_output_lines, 0u);

  auto blank = resolve_step(StepTable{" ", "x", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->name, " ");  // taken as written

  // A limit beyond what a duration holds must not wrap into a negative one.
  auto huge = resolve_step(StepTable{std::nullopt, "x", std::nullopt,
                                     std::numeric_limits<std::uint64_t>::max(), std::nullopt});
  ASSERT_TRUE(huge);
  // 2^64-1 seconds is clamped to 2^63-1, where a plain conversion would give -1.
  EXPECT_EQ(huge->timeout->count(), std::numeric_limits<std::int64_t>::max());
}

TEST(Steps, ResolvingFailsWithTheCommandAsWritten) {
  auto bad = resolve_step(
      StepTable{"t", "ruff check | tee out", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "cannot use command `ruff check | tee out`");
  // The reason is kept as a cause apart from the message; render() joins the two with a colon, as
  // the blank command below shows.
  ASSERT_EQ(bad.error().causes.size(), 1u);
  EXPECT_TRUE(bad.error().causes[0].starts_with("`|` needs a shell"));

  // The third entry has an unclosed quote, yet the error expected is that of the second: the first
  // bad entry in list order is the one reported.
  auto list = resolve_steps({StepSpec("a"), StepSpec("  "), StepSpec("x 'open")});
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().render(), "cannot use command `  `: the command is empty");
}

TEST(Steps, NamedStepsAreKeptInTheirOwnOrder) {
  struct Case {
    std::vector<std::string> names;
    Words fix, check;
    std::string error;
  } cases[] = {
      {{}, {"ruff fix", "ruff format"}, {"ruff check", "ty check"}, ""},
      {{"ty check", "ruff fix"}, {"ruff fix"}, {"ty check"}, ""},
      {{"ruff format", "ruff format"}, {"ruff format"}, {}, ""},
      {{"ruff check", "black"},
       {},
       {},
       "no step is named `black`; the steps are: ruff fix, ruff "
       "format, ruff check, ty check"},
  };
  for (const auto& c : cases) {
    auto fix = builtin_steps(BUILTIN_FIX);
    auto check = builtin_steps(BUILTIN_CHECK);
    // Both lists are narrowed in place, so each case builds fresh ones. No names at all keeps
    // everything, and a name given twice keeps its step once.
    const auto kept = keep_named(fix, check, c.names);
    // One unknown name fails the whole call even beside a known one: `ruff check` with `black` is
    // an error that lists the valid names, fix steps first.
    if (!c.error.empty()) {
      ASSERT_FALSE(kept);
      EXPECT_EQ(kept.error().render(), c.error);
      continue;
    }
    ASSERT_TRUE(kept);
    EXPECT_EQ(names(fix), c.fix);
    EXPECT_EQ(names(check), c.check);
  }
}

TEST(Steps, SkipRemovesNamedChecksOnly) {
  const auto checks = [] {
    auto steps = builtin_steps(BUILTIN_CHECK);
    steps.push_back(*resolve_step(StepSpec("ty check --strict")));  // a second "ty check"
    steps.push_back(*resolve_step(StepTable{" pad", "pad", {}, {}, {}}));
    return steps;
  }();
  struct Case {
    std::string skip;
    Words left;
  } cases[] = {
      {"", {"ruff check", "ty check", "ty check", " pad"}},
      {"ty check", {"ruff check", " pad"}},
      {"ty check ,  , ruff check", {" pad"}},
      {"\xE3\x80\x80ruff check\xC2\xA0,", {"ty check", "ty check", " pad"}},
      {"ruff fix", {"ruff check", "ty check", "ty check", " pad"}},
      {"TY CHECK", {"ruff check", "ty check", "ty check", " pad"}},
      {" pad", {"ruff check", "ty check", "ty check", " pad"}},  // trimmed, so never matches
      {",,, ", {"ruff check", "ty check", "ty check", " pad"}},
      {"ty check\xFF", {"ruff check", "ty check", "ty check", " pad"}},  // not UTF-8
      {"ty\xFF,ty check", {"ruff check", "ty check", "ty check", " pad"}},
  };
  // The string is split at commas, each piece is trimmed of Unicode white space, and names must
  // then match exactly, case included. A match removes every step of that name, so `ty check`
  // takes out two. Unlike in keep_named, a name that matches no check is ignored. One invalid byte
  // voids the whole list: in `ty\xFF,ty check` the second piece is well formed, yet nothing is
  // skipped.
  for (const auto& c : cases) EXPECT_EQ(names(skip_steps(checks, c.skip)), c.left) << c.skip;
}

// Facts from a table: which files are binary, which executable.
class TableFacts : public FileFacts {
 public:
  // Answers depend on the path alone, so none of the files need exist. `bin/x.png` is both binary
  // and executable, which tells a filter on content from one on mode.
  bool binary(const std::string& path) override { return path.ends_with(".png"); }
  bool executable(const std::string& path) override { return path.starts_with("bin/"); }
};

TEST(Steps, EachStepIsGivenTheFilesItSelects) {
  const std::vector<std::string> staged{"a.py",     "b.pyi",       "docs/x.md", "c.yaml",
                                        "logo.png", "bin/run",     "bin/x.png", "tests/f/t.py",
                                        "d.yml",    "notes/z.json"};
  const auto given = [&](std::string_view entry) {
    auto layer = parse_overlay("check = [{ " + std::string(entry) + " }]\n");
    EXPECT_TRUE(layer && layer->check) << entry;
    auto step = resolve_step(layer->check->at(0));
    EXPECT_TRUE(step) << entry;
    TableFacts facts;
    return files_for_step(*step, staged, &facts);
  };
  using Words = std::vector<std::string>;
  // Without `files` or `types` a command gets the Python files, stubs included; `exclude` on its
  // own narrows that same default.
  EXPECT_EQ(given("cmd = 'x'"), (Words{"a.py", "b.pyi", "tests/f/t.py"}));
  EXPECT_EQ(given("cmd = 'x', exclude = ['tests/**']"), (Words{"a.py", "b.pyi"}));
  // A pattern without a slash matches at any depth, so `*.md` finds `docs/x.md` and `*` takes all
  // ten files.
  EXPECT_EQ(given("cmd = 'x', files = ['*.md']"), (Words{"docs/x.md"}));
  EXPECT_EQ(given("cmd = 'x', types = ['yaml']"), (Words{"c.yaml", "d.yml"}));
  // `files` and `types` add up instead of narrowing each other: the pattern brings in `docs/x.md`,
  // the type `notes/z.json`.
  EXPECT_EQ(given("cmd = 'x', files = ['docs/**'], types = ['json']"),
            (Words{"docs/x.md", "notes/z.json"}));
  EXPECT_EQ(given("cmd = 'x', files = ['*']").size(), staged.size());
  // Exclusion wins over selection. `text` takes everything but the two images, `bin/run` included
  // although it has no extension, and then the Python and YAML files drop out.
  EXPECT_EQ(given("cmd = 'x', types = ['text'], exclude_types = ['python', 'yaml']"),
            (Words{"docs/x.md", "bin/run", "notes/z.json"}));
  EXPECT_EQ(given("cmd = 'x', types = ['executable']"), (Words{"bin/run", "bin/x.png"}));
  // A built-in reads text only, whatever selects the files, but for the size check.
  EXPECT_EQ(given("builtin = 'trailing-whitespace', files = ['*.png', '*.md']"),
            (Words{"docs/x.md"}));
  EXPECT_EQ(given("builtin = 'check-added-large-files'").size(), staged.size());
  EXPECT_EQ(given("builtin = 'check-yaml'"), (Words{"c.yaml", "d.yml"}));
  // `bin/x.png` is executable too, but is left out here because it is binary.
  EXPECT_EQ(given("builtin = 'check-executables-have-shebangs'"), (Words{"bin/run"}));
}

// Each key the cache is keyed on reads back from the resolved step, so a
// change to it is a change to the key.
TEST(Steps, EveryKeyedSettingHasItsText) {
  auto layer = parse_overlay(
      "check = [{ builtin = \"pygrep\", pattern = \"x\", args = [\"--negate\"], "
      "timeout_s = 5, max_output_lines = 7, reads = \"tree\", pass_files = false }]\n");
  ASSERT_TRUE(layer && layer->check);
  const Step step = resolve_step(layer->check->at(0)).value();
  // A default Step is the baseline, so the entry above must set each keyed setting to something
  // other than its default. A new keyed row in STEP_KEYS needs a value there as well.
  const Step plain;
  for (const auto& rule : STEP_KEYS) {
    // The entry names a built-in and sets no `cmd`, so that key is passed over.
    if (!rule.keyed || rule.key == StepKey::Cmd) continue;
    EXPECT_NE(step_key_text(step, rule.key), step_key_text(plain, rule.key)) << rule.name;
  }
}

}  // namespace
}  // namespace pondrik
