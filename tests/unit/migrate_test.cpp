/*
 * Checks the conversion of pre-commit YAML into a `[tool.pondrik]` table, from whole
 * configurations down to single regular expressions, versions and command lines. The main path
 * runs from YAML through `migrate_pre_commit` to a `Migration`, which `pondrik_table` turns into
 * text; that text is compared literally and also read back through pondrik's own loader. What a
 * table cannot express must come out as notes, either for a hook left behind or for a step carried
 * in part. Where files are selected, the globs are held against the original expression on lists
 * of sample paths. The last tests cover appending a table to an existing file and dividing steps
 * among projects.
 */
#include "migrate.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "config.hpp"
#include "glob.hpp"
#include "split.hpp"
#include "text.hpp"
#include "toml_reader.hpp"

namespace pondrik {
namespace {

using Words = std::vector<std::string>;

// The table as pondrik's own loader reads it back, on top of the built-in
// registry: proof that a migrated table is a configuration pondrik accepts.
Config loaded(const std::string& table) {
  // Starting from the built-in steps shows whether the table replaces them: a table with `fix =
  // []` has to leave no fixers at all.
  Config config{builtin_steps(BUILTIN_FIX), builtin_steps(BUILTIN_CHECK), std::nullopt, {}};
  auto project = parse_pyproject(table);
  EXPECT_TRUE(project) << project.error().render() << "\n" << table;
  // The expectation above records a failure but does not stop, and gtest's ASSERT macros cannot be
  // used in a function that returns a value. Returning here keeps the missing table from being
  // dereferenced.
  if (!project || !project->tool || !project->tool->pondrik) {
    ADD_FAILURE() << "no [tool.pondrik] in\n" << table;
    return config;
  }
  auto applied = apply_layer(config, *project->tool->pondrik);
  EXPECT_TRUE(applied) << applied.error().render();
  return config;
}

// TOML before 1.0 refuses an array of strings and tables mixed.
bool mixes_strings_and_tables(const std::string& table) {
  // Text that does not parse counts as mixed, so a broken table fails the caller's EXPECT_FALSE
  // instead of slipping through.
  auto doc = parse_toml(table);
  if (!doc) return true;
  bool mixed = false;
  // The lambda recurses by taking itself as an argument. The explicit `void` is needed because a
  // deduced return type would not yet be known at the inner calls.
  auto walk = [&](auto& self, const toml::node& node) -> void {
    if (const auto* array = node.as_array()) {
      // The flags belong to one array, so strings in an outer array and tables in a nested one do
      // not count as a mixture. A single array holding both, such as `["black", { cmd = "mypy"
      // }]`, does.
      bool strings = false, tables = false;
      for (const auto& item : *array) {
        strings |= item.is_string();
        tables |= item.is_table();
        self(self, item);
      }
      mixed |= strings && tables;
    } else if (const auto* t = node.as_table()) {
      // A table is not judged itself, but its values are walked, because the arrays in question
      // sit under keys such as `fix` and `check`.
      for (const auto& [key, value] : *t) self(self, value);
    }
  };
  walk(walk, *doc);
  return mixed;
}

// The order is kept and duplicates stay, so a comparison also notices steps that were swapped or
// merged.
Words names(const std::vector<Step>& steps) {
  Words out;
  for (const auto& step : steps) out.push_back(step.name);
  return out;
}

// The expected notes in the cases are written in this joined form, `id: what`, so one string shows
// both which hook is concerned and what happened to it.
Words notes(const std::vector<HookNote>& list) {
  Words out;
  for (const auto& note : list) out.push_back(note.id + ": " + note.what);
  return out;
}

// One configuration with all that is expected of it. Three neighbouring fields have the same type,
// `Words`, and rows are filled by position, so a list put in the wrong place still compiles and
// shows up only as a failing comparison.
struct Case {
  const char* label;
  std::string yaml;
  std::string table;
  Words packages;
  Words not_carried;
  Words partly;
  Words fix_names;  // as the loader names the steps
  Words check_names;
};

// Each kind of hook a Python repository's pre-commit configuration holds.
const std::string EVERY_KIND = R"(default_stages: [pre-commit]
fail_fast: true
exclude: ^vendor/
repos:
  - repo: https://github.com/pre-commit/pre-commit-hooks
    rev: v4.6.0
    hooks:
      - id: trailing-whitespace
        args: [--markdown-linebreak-ext=md]
      - id: end-of-file-fixer
      - id: check-yaml
        args: [--allow-multiple-documents]
        exclude: ^charts/
      - id: check-added-large-files
        args: ["--maxkb=600"]
      - id: check-merge-conflict
      - id: check-toml
      - id: mixed-line-ending
        args: [--fix=lf]
      - id: debug-statements
  - repo: https://github.com/pre-commit/pygrep-hooks
    rev: v1.10.0
    hooks:
      - id: python-check-blanket-noqa
  - repo: local
    hooks:
      - id: no-print
        name: no print calls
        language: pygrep
        entry: '\bprint\('
        types: [python]
        exclude: ^scripts/
      - id: changelog-role
        language: pygrep
        entry: ':role:`'
        args: [-i, --multiline, --verbose]
        files: ^changelog/.*\.rst$
      - id: conventional-commit
        language: pygrep
        entry: '^(feat|fix|docs)(\(.*\))?: '
        args: [--negate]
        stages: [commit-msg]
  - repo: https://github.com/psf/black
    rev: 24.2.0
    hooks:
      - id: black
  - repo: https://github.com/PyCQA/isort
    rev: 5.13.2
    hooks:
      - id: isort
  - repo: https://github.com/PyCQA/flake8
    rev: 7.0.0
    hooks:
      - id: flake8
        files: ^src/
  - repo: https://github.com/astral-sh/ruff-pre-commit
    rev: v0.6.0
    hooks:
      - id: ruff-check
        args: [--fix, --exit-non-zero-on-fix]
)";

// Hooks that rewrite files go to `fix` and the others to `check`, in the order of the YAML.
// `ruff-check` appears in both, since `--fix` asks for a rewrite and for a report;
// `--exit-non-zero-on-fix` is dropped from both commands. `black` is written as a table instead of
// a plain string because its neighbours are tables. The pattern `^src/` on flake8 becomes two
// globs, one for each ending of a Python file, and `-i` is spelled out as `--ignore-case`.
const std::string EVERY_KIND_TABLE = R"([tool.pondrik]
fix = [
  { name = "trailing-whitespace", builtin = "trailing-whitespace", args = ["--markdown-linebreak-ext=md"] },
  { name = "end-of-file-fixer", builtin = "end-of-file-fixer" },
  { name = "mixed-line-ending", builtin = "mixed-line-ending", args = ["--fix=lf"] },
  { cmd = "black" },
  { cmd = "isort --filter-files" },
  { name = "ruff-check", cmd = "ruff check --force-exclude --fix-only" },
]
check = [
  { name = "check-yaml", builtin = "check-yaml", args = ["--allow-multiple-documents"], exclude = ["charts/**"] },
  { name = "check-added-large-files", builtin = "check-added-large-files", args = ["--maxkb=600"] },
  { name = "check-merge-conflict", builtin = "check-merge-conflict" },
  { name = "check-toml", builtin = "check-toml" },
  { name = "no-print", builtin = "pygrep", pattern = "\\bprint\\(", types = ["python"], exclude = ["scripts/**"] },
  { name = "changelog-role", builtin = "pygrep", pattern = ":role:`", args = ["--ignore-case", "--multiline"], files = ["changelog/**/*.rst"] },
  { name = "conventional-commit", builtin = "pygrep", pattern = "^(feat|fix|docs)(\\(.*\\))?: ", args = ["--negate"], stages = ["commit-msg"] },
  { cmd = "flake8", files = ["src/**/*.py", "src/**/*.pyi"] },
  { name = "ruff-check", cmd = "ruff check --force-exclude" },
]
exclude = ["vendor/**"]
fail_fast = true
)";

// The two named strings must be defined above this array: all of them are initialized at run time,
// in the order of definition, and the first row copies both. The rows also pin down how defaults
// combine. A bare isort hook gets `--filter-files`, but one with `args: [--profile, black]` gets
// just those. Top-level `files` reach a step only if its hook has no `files` of its own, and
// `default_stages` likewise give way to a hook's `stages`. The stage pre-commit alone is not
// written out.
const Case CASES[] = {
    {"every kind of hook: built-ins, pygrep, commit-msg, the Python tools",
     EVERY_KIND,
     EVERY_KIND_TABLE,
     {"black==24.2.0", "isort==5.13.2", "flake8==7.0.0", "ruff==0.6.0"},
     {"debug-statements: not one of pondrik's built-ins",
      "python-check-blanket-noqa: its pattern lives in the hook's repository"},
     {"changelog-role: args `--verbose` is not one of pygrep's options"},
     {"trailing-whitespace", "end-of-file-fixer", "mixed-line-ending", "black", "isort",
      "ruff-check"},
     {"check-yaml", "check-added-large-files", "check-merge-conflict", "check-toml", "no-print",
      "changelog-role", "conventional-commit", "flake8", "ruff-check"}},

    {"remote formatters and linters, with args, revs and extra dependencies",
     R"(repos:
  - repo: https://github.com/psf/black
    rev: 24.2.0
    hooks:
      - id: black
  - repo: https://github.com/PyCQA/isort
    rev: 5.13.2
    hooks:
      - id: isort
        args: [--profile, black]
  - repo: https://github.com/PyCQA/flake8
    rev: 7.0.0
    hooks:
      - id: flake8
        args: ["--max-line-length=100"]
        additional_dependencies: [flake8-bugbear==24.2.6]
        exclude: ^docs/
  - repo: https://github.com/pre-commit/mirrors-mypy
    rev: v1.8.0
    hooks:
      - id: mypy
)",
     R"([tool.pondrik]
fix = [
  "black",
  "isort --profile black",
]
check = [
  { cmd = "flake8 --max-line-length=100", exclude = ["docs/**"] },
  { cmd = "mypy --ignore-missing-imports" },
]
)",
     {"black==24.2.0", "isort==5.13.2", "flake8==7.0.0", "flake8-bugbear==24.2.6", "mypy==1.8.0"},
     {},
     {},
     {"black", "isort"},
     {"flake8", "mypy"}},

    {"ruff with --fix: a fixer that only fixes and a check that reports, both under the id",
     R"(repos:
- repo: https://github.com/astral-sh/ruff-pre-commit
  rev: v0.3.0
  hooks:
  - id: ruff
    args: [--fix, --exit-non-zero-on-fix, --select, I]
  - id: ruff-format
- repo: local
  hooks:
  - id: ruff-fix-only
    entry: ruff check --fix-only
    language: system
  - id: ruff-local
    entry: .venv/bin/ruff check --fix
    language: system
)",
     R"([tool.pondrik]
fix = [
  { name = "ruff", cmd = "ruff check --force-exclude --fix-only --select I" },
  { name = "ruff-format", cmd = "ruff format --force-exclude" },
  { name = "ruff-fix-only", cmd = "ruff check --fix-only" },
  { name = "ruff-local", cmd = ".venv/bin/ruff check --fix-only" },
]
check = [
  { name = "ruff", cmd = "ruff check --force-exclude --select I" },
  { name = "ruff-local", cmd = ".venv/bin/ruff check" },
]
)",
     {"ruff==0.3.0"},
     {},
     {},
     {"ruff", "ruff-format", "ruff-fix-only", "ruff-local"},
     {"ruff", "ruff-local"}},

    {"local commands keep their entry, args and id; scripts run from the repository",
     R"(repos:
  - repo: local
    hooks:
      - id: pytest-quick
        name: quick tests
        entry: pytest -x -q
        language: system
        pass_filenames: false
        types: [python]
      - id: pylint
        entry: pylint
        language: python
        args: ["--disable=C0114"]
        additional_dependencies: ["pylint>=3"]
      - id: black
        entry: python -m black
        language: system
        args: [--check]
      - id: sort-imports
        entry: isort
        language: system
      - id: eslint
        entry: eslint
        language: node
      - id: docs-lint
        entry: doc8
        language: python
        files: \.rst$
      - id: yamllint
        entry: yamllint
        language: system
        types: [yaml]
      - id: needs-a-shell
        entry: sh -c "flake8 | tee out"
        language: system
      - id: check-docs
        entry: check_docs.sh --strict
        language: script
        files: ^docs/
      - id: make-check
        entry: make check
        language: unsupported
        pass_filenames: false
        additional_dependencies: [not-installed]
      - id: tools-run
        entry: tools/run.sh
        language: unsupported_script
)",
     R"([tool.pondrik]
fix = [
  { name = "sort-imports", cmd = "isort" },
]
check = [
  { name = "pytest-quick", cmd = "pytest -x -q", pass_files = false },
  { cmd = "pylint --disable=C0114" },
  { name = "black", cmd = "python -m black --check" },
  { name = "docs-lint", cmd = "doc8", files = ["*.rst"] },
  { cmd = "yamllint", types = ["yaml"] },
  { name = "check-docs", cmd = "./check_docs.sh --strict", files = ["docs/**"] },
  { name = "make-check", cmd = "make check", pass_files = false },
  { name = "tools-run", cmd = "tools/run.sh" },
]
)",
     {"pylint>=3"},
     {"eslint: a local `node` hook; pondrik carries commands (system, script, python), pygrep and "
      "fail hooks",
      "needs-a-shell: cannot use command `sh -c \"flake8 | tee out\"`: `|` needs a shell, and "
      "pondrik runs commands directly; split it into separate entries or wrap it in a script"},
     {},
     {"sort-imports"},
     {"pytest-quick", "pylint", "black", "docs-lint", "yamllint", "check-docs", "make-check",
      "tools-run"}},

    {"stages map to pondrik's; meta, other languages and other stages are left behind",
     R"(default_stages: [commit, push]
repos:
  - repo: meta
    hooks:
      - id: check-useless-excludes
  - repo: https://github.com/pre-commit/mirrors-prettier
    rev: v3.1.0
    hooks:
      - id: prettier
  - repo: https://github.com/psf/black-pre-commit-mirror
    rev: 24.2.0
    hooks:
      - id: black-jupyter
  - repo: https://github.com/PyCQA/bandit
    rev: 1.7.7
    hooks:
      - id: bandit
        stages: [post-checkout, prepare-commit-msg]
      - id: bandit
        alias: bandit-strict
        stages: [manual, pre-push, post-merge]
        args: ["-c", "pyproject.toml"]
        additional_dependencies: ["bandit[toml]"]
        fail_fast: true
  - repo: https://github.com/pycqa/flake8
    rev: 7.0.0
    hooks:
      - id: flake8
      - id: flake8
        stages: [pre-commit]
)",
     R"([tool.pondrik]
fix = []
check = [
  { cmd = "bandit -c pyproject.toml", stages = ["manual", "pre-push"] },
  { cmd = "flake8", stages = ["pre-commit", "pre-push"] },
  { cmd = "flake8" },
]
)",
     {"bandit==1.7.7", "bandit[toml]", "flake8==7.0.0"},
     {"check-useless-excludes: a check of the pre-commit configuration itself",
      "prettier: not a Python tool pondrik carries over (from "
      "https://github.com/pre-commit/mirrors-prettier)",
      "black-jupyter: not a Python tool pondrik carries over (from "
      "https://github.com/psf/black-pre-commit-mirror)",
      "bandit: stages: post-checkout, prepare-commit-msg; pondrik's stages are pre-commit, "
      "commit-msg, pre-push and manual"},
     {"bandit: stage post-merge is not carried over: pondrik has no such stage",
      "bandit: alias `bandit-strict`: PONDRIK_SKIP names the step `bandit`",
      "bandit: fail_fast: pondrik stops after a failing step only for the whole run (the "
      "top-level fail_fast)"},
     {},
     {"bandit", "flake8", "flake8"}},

    {"files and exclude become globs where they have a glob form",
     R"(files: ^(src|tests)/
exclude: |
  (?x)^(
      src/legacy/.*|    # kept for the old API
      .*_pb2\.py
  )$
repos:
  - repo: https://github.com/asottile/pyupgrade
    rev: v3.15.0
    hooks:
      - id: pyupgrade
        args: [--py311-plus]
        files: \.py$
  - repo: https://github.com/PyCQA/docformatter
    rev: v1.7.5
    hooks:
      - id: docformatter
        args: [--check]
        exclude: (?i)readme
  - repo: https://github.com/codespell-project/codespell
    rev: v2.2.6
    hooks:
      - id: codespell
        args: [-w]
        always_run: true
  - repo: https://github.com/PyCQA/pyflakes
    rev: stable
    hooks:
      - id: pyflakes
        files: ^src
)",
     R"([tool.pondrik]
fix = [
  { cmd = "pyupgrade --py311-plus", files = ["*.py"] },
  { cmd = "codespell -w", files = ["src/**/*.py", "src/**/*.pyi", "tests/**/*.py", "tests/**/*.pyi"] },
]
check = [
  { cmd = "docformatter --check", files = ["src/**/*.py", "src/**/*.pyi", "tests/**/*.py", "tests/**/*.pyi"] },
  { cmd = "pyflakes" },
]
exclude = ["src/legacy/**", "*_pb2.py"]
)",
     {"pyupgrade==3.15.0", "docformatter==1.7.5", "codespell==2.2.6", "pyflakes"},
     {},
     {"pyupgrade: the top-level files `^(src|tests)/` is not carried over, as the hook has its own",
      "docformatter: exclude `(?i)readme` has no glob form, so the files it names are no "
      "longer left out",
      "codespell: always_run: pondrik runs a step only when files it takes are staged",
      "codespell: spells only the staged Python files now",
      "pyflakes: rev `stable` is not a version, so pyflakes is not pinned",
      "pyflakes: the top-level files `^(src|tests)/` is not carried over, as the hook has its own",
      "pyflakes: files `^src` has no glob form for python files, so it no longer narrows the "
      "files"},
     {"pyupgrade", "codespell"},
     {"docformatter", "pyflakes"}},
};

// Compares the exact text of each table, so layout, quoting and key order are part of the contract
// along with the content. A deliberate change of format has to be made in the expected tables too.
TEST(Migrate, TurnsPreCommitConfigurationsIntoTables) {
  for (const auto& c : CASES) {
    // The trace adds the row's label to any failure inside this iteration; without it a failed
    // comparison would not say which configuration it belongs to.
    SCOPED_TRACE(c.label);
    auto m = migrate_pre_commit(c.yaml);
    // The result is dereferenced from here on, so a failed conversion has to end the test. The
    // error is rendered only when the assertion fails, when there is one to read.
    ASSERT_TRUE(m) << m.error().render();
    const std::string table = pondrik_table(*m);
    EXPECT_EQ(table, c.table);
    // The list keeps first appearances: two flake8 hooks of one repository give a single
    // `flake8==7.0.0`, and extra dependencies follow the tool they were listed with. A hook that
    // uses an installed command adds nothing, which is why `not-installed` from `make-check` is
    // absent.
    EXPECT_EQ(m->packages, c.packages);
    // These hooks have no step in the table at all, whereas the notes in `partly` belong to steps
    // that were written but behave differently. One step may have several of the latter, as
    // `codespell` does.
    EXPECT_EQ(notes(m->not_carried), c.not_carried);
    EXPECT_EQ(notes(m->partly), c.partly);
    // This holds for all rows because an array falls back to plain strings only if none of its
    // entries needs a key: `fix` in the second row is all strings, while `check` there is all
    // tables, even for mypy, which has nothing but a command.
    EXPECT_FALSE(mixes_strings_and_tables(table));
  }
}

// Needs a loader that reads built-in steps and the step keys `files`, `types`,
// `stages` and the top-level `fail_fast`.
TEST(Migrate, WrittenTablesLoadUnderTheHookIds) {
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.label);
    auto m = migrate_pre_commit(c.yaml);
    ASSERT_TRUE(m) << m.error().render();
    // The loader sees just the generated text, not the `Migration`, so a name that was lost or
    // misspelled in writing cannot pass here.
    const Config config = loaded(pondrik_table(*m));
    // A name is left out of the table when the command already gives it: `pylint --disable=C0114`
    // loads as `pylint`. It has to be written when the two differ, as for `docs-lint`, which runs
    // `doc8`. Were it missing there, the step would lose the id people know it by.
    EXPECT_EQ(names(config.fix), c.fix_names);
    EXPECT_EQ(names(config.check), c.check_names);
  }
}

// One hook, alone in a configuration: the entry it becomes and its notes.
struct OneHook {
  std::string entry;  // the table line, "" when nothing is carried
  Words notes{};      // not carried, then carried in part
};

// The hook text is pasted in as it is, so it must bring its own indentation of six spaces before
// the dash and end with a newline. All repositories get the same `rev`, the local one included.
OneHook migrate_one(std::string_view repo, const std::string& hook) {
  const std::string yaml =
      fmt::format("repos:\n  - repo: {}\n    rev: v4.6.0\n    hooks:\n{}", repo, hook);
  auto m = migrate_pre_commit(yaml);
  EXPECT_TRUE(m) << m.error().render() << "\n" << yaml;
  // The failure is already recorded above. An empty result lets the remaining rows of the calling
  // test run.
  if (!m) return {};
  OneHook out;
  // The list is cleared on a copy, because the notes are still read from the original further
  // down.
  Migration table_only = *m;
  table_only.not_carried.clear();
  const std::string table = pondrik_table(table_only);
  for (const std::string_view line : split(table, '\n')) {
    // Entries are indented by two spaces, while lines such as `check = [` and `]` start at the
    // margin and are skipped. The indentation is cut off and the trailing comma stays, so an
    // expected entry ends in `},`. A hook that becomes both a fixer and a check gives two lines
    // joined by a newline.
    if (line.starts_with("  ")) {
      out.entry += fmt::format("{}{}", out.entry.empty() ? "" : "\n", line.substr(2));
    }
  }
  out.notes = notes(m->not_carried);
  // The temporary vector lives until the loop ends, so its strings can be moved out. Appending
  // them second fixes the order that the expected notes rely on.
  for (auto& note : notes(m->partly)) out.notes.push_back(std::move(note));
  return out;
}

// Goes through the combinations of file kinds, patterns and stages one hook at a time. Where a
// condition cannot be kept, the step either takes more files and says so, or is dropped because no
// file would be left for it.
TEST(Migrate, FileKindsAndStagesBecomeTheStepsKeys) {
  const std::string local = "local";
  const std::string hooks = "https://github.com/pre-commit/pre-commit-hooks";
  // The keys are appended at the level of `language`, so a caller indents them by eight spaces and
  // ends each with a newline.
  auto tool = [](const std::string& keys) {
    return "      - id: t\n        entry: tool\n        language: system\n" + keys;
  };
  const struct {
    std::string repo;
    std::string hook;
    OneHook expected;
  } cases[] = {
      // types: every tag must hold; types_or: one of them.
      {local,
       tool("        types: [yaml]\n"),
       {R"({ name = "t", cmd = "tool", types = ["yaml"] },)"}},
      {local,
       tool("        types_or: [yaml, toml]\n"),
       {R"({ name = "t", cmd = "tool", types = ["yaml", "toml"] },)"}},
      {local, tool("        types: [file, python]\n"), {R"({ name = "t", cmd = "tool" },)"}},
      {local, tool("        types_or: [python, pyi]\n"), {R"({ name = "t", cmd = "tool" },)"}},
      {local,
       tool("        types: [pyi]\n"),
       {R"({ name = "t", cmd = "tool", types = ["pyi"] },)"}},
      {local,
       tool("        types: [text]\n        types_or: [python, markdown, text]\n"),
       {R"({ name = "t", cmd = "tool", types = ["text"] },)"}},
      {local,
       tool("        types: [text, executable]\n"),
       {R"({ name = "t", cmd = "tool", types = ["executable"] },)",
        {"t: types text and executable cannot both be asked for, so every executable file is "
         "given"}}},
      {local,
       tool("        types_or: [python, pyi, jupyter]\n"),
       {R"({ name = "t", cmd = "tool" },)",
        {"t: types_or `jupyter` is no pondrik file kind, so those files are not given"}}},
      {local,
       tool("        types: [symlink]\n"),
       {R"({ name = "t", cmd = "tool", files = ["*"] },)",
        {"t: types `symlink` is no pondrik file kind, so it no longer narrows the files"}}},
      {local,
       tool("        types_or: [jupyter]\n"),
       {"", {"t: no file pondrik knows is of a kind in types_or (jupyter)"}}},
      {local,
       tool("        types: [yaml, toml]\n"),
       {"", {"t: no file is of every kind in types (yaml, toml)"}}},
      {local,
       tool("        exclude_types: [json, binary]\n"),
       {R"({ name = "t", cmd = "tool", exclude_types = ["json"] },)",
        {"t: exclude_types `binary` is no pondrik file kind, so those files are no longer left "
         "out"}}},
      // files and types both hold: the patterns narrowed to the kind.
      {local,
       tool("        files: ^docs/\n"),
       {R"({ name = "t", cmd = "tool", files = ["docs/**"] },)"}},
      {local,
       tool("        files: ^docs/\n        types: [markdown]\n"),
       {R"({ name = "t", cmd = "tool", files = ["docs/**/*.md", "docs/**/*.markdown"] },)"}},
      {local,
       tool("        files: \\.md$\n        types: [python]\n"),
       {"", {"t: files `\\.md$` names no python file"}}},
      {local, tool("        files: ^$\n"), {"", {"t: files `^$` names no file"}}},
      {local,
       tool("        files: (?i)readme\n        types: [yaml]\n"),
       {R"({ name = "t", cmd = "tool", types = ["yaml"] },)",
        {"t: files `(?i)readme` has no glob form, so it no longer narrows the files"}}},
      {local,
       tool("        files: ^src/\n        types: [text]\n"),
       {R"({ name = "t", cmd = "tool", files = ["src/**"] },)",
        {"t: files `^src/` of types text: binary files among them are given too"}}},
      {local,
       tool("        files: ^bin/\n        types: [executable]\n"),
       {R"({ name = "t", cmd = "tool", types = ["executable"] },)",
        {"t: files `^bin/` has no glob form for executable files, so it no longer narrows the "
         "files"}}},
      // Stages, current and old names; a message step takes no files.
      {local,
       tool("        stages: [commit, push, manual]\n"),
       {R"({ name = "t", cmd = "tool", stages = ["pre-commit", "pre-push", "manual"] },)"}},
      {local,
       tool("        stages: [commit-msg]\n        types: [text]\n"),
       {R"({ name = "t", cmd = "tool", stages = ["commit-msg"] },)"}},
      {local,
       tool("        stages: [post-rewrite]\n"),
       {"",
        {"t: stages: post-rewrite; pondrik's stages are pre-commit, commit-msg, pre-push and "
         "manual"}}},
      // A built-in holds to its own kinds: a text one never takes a binary file.
      {hooks,
       "      - id: check-yaml\n        files: ^config/\n",
       {R"({ name = "check-yaml", builtin = "check-yaml", files = ["config/**/*.yaml", "config/**/*.yml"] },)"}},
      {hooks,
       "      - id: trailing-whitespace\n        files: \\.md$\n        exclude_types: [binary]\n",
       {R"({ name = "trailing-whitespace", builtin = "trailing-whitespace", files = ["*.md"] },)"}},
      {hooks,
       "      - id: end-of-file-fixer\n        types: [markdown]\n",
       {R"({ name = "end-of-file-fixer", builtin = "end-of-file-fixer", types = ["markdown"] },)"}},
      {hooks,
       "      - id: check-executables-have-shebangs\n        files: ^bin/\n",
       {R"({ name = "check-executables-have-shebangs", builtin = "check-executables-have-shebangs", files = ["bin/**"] },)"}},
      {hooks,
       "      - id: no-commit-to-branch\n        args: [--branch, main]\n        files: x\n"
       "        always_run: true\n",
       {R"({ name = "no-commit-to-branch", builtin = "no-commit-to-branch", args = ["--branch", "main"] },)"}},
      {hooks,
       "      - id: mixed-line-ending\n        args: [--fix=no]\n",
       {R"({ name = "mixed-line-ending", builtin = "mixed-line-ending", args = ["--fix=no"] },)"}},
      {hooks, "      - id: check-ast\n", {"", {"check-ast: not one of pondrik's built-ins"}}},
      {"https://github.com/pre-commit/pygrep-hooks",
       "      - id: rst-backticks\n",
       {"", {"rst-backticks: its pattern lives in the hook's repository"}}},
      {local,
       "      - id: p\n        language: pygrep\n        entry: x\n        args: [-i, -i]\n",
       {R"({ name = "p", builtin = "pygrep", pattern = "x", args = ["--ignore-case"] },)"}},
      {local,
       "      - id: p\n        language: pygrep\n",
       {"", {"p: a local pygrep hook without an `entry`"}}},
      // A fail hook reports every file it is given, so it keeps its scope or
      // is not carried.
      {local,
       "      - id: f\n        language: fail\n        entry: no patch leftovers\n"
       "        files: \\.(rej|orig)$\n",
       {R"x({ name = "f", builtin = "pygrep", pattern = "(?!)", args = ["--negate"], files = ["*.rej", "*.orig"] },)x",
        {"f: language fail: each file it is given is reported, without the message `no patch "
         "leftovers`"}}},
      {local,
       "      - id: f\n        language: fail\n        entry: bad name\n"
       "        files: ^changelog/\n        exclude: ^changelog/\\d+\\.rst$\n",
       {"",
        {"f: a fail hook whose exclude `^changelog/\\d+\\.rst$` has no glob form, so pondrik "
         "would fail files it leaves out"}}},
  };
  for (const auto& c : cases) {
    // The hook text serves as the label, as these rows have no other name.
    SCOPED_TRACE(c.hook);
    const OneHook got = migrate_one(c.repo, c.hook);
    EXPECT_EQ(got.entry, c.expected.entry);
    EXPECT_EQ(got.notes, c.expected.notes);
  }
  // A report-only mixed-line-ending never rewrites, so it is a check.
  auto m = migrate_pre_commit(
      "repos:\n  - repo: https://github.com/pre-commit/pre-commit-hooks\n    rev: v4.6.0\n"
      "    hooks:\n      - id: mixed-line-ending\n        args: [--fix, 'no']\n"
      "      - id: mixed-line-ending\n");
  ASSERT_TRUE(m);
  // The first hook passes `--fix` and `no` as two words, which must count the same as `--fix=no`
  // in the rows above. The quotes around `no` matter, since YAML 1.1 reads the bare word as a
  // boolean. The second hook has no arguments, rewrites files and so lands in `fix`.
  EXPECT_EQ(m->check.size(), 1u);
  EXPECT_EQ(m->fix.size(), 1u);
}

// The expected result is computed instead of written down: a file should be taken exactly when the
// expression finds it and its name has an ending of the kind. This catches globs that look
// plausible but take too much or too little.
TEST(Migrate, FilesNarrowedToAKindNameWhatPreCommitWouldGive) {
  const struct {
    const char* files;
    const char* type;
    Words endings;  // what the kind's files end with
  } cases[] = {
      {"^docs/", "markdown", {".md", ".markdown"}},
      {"^src/", "python", {".py", ".pyi"}},
      {"migrations/", "python", {".py", ".pyi"}},
      {"_pb2\\.py$", "python", {".py", ".pyi"}},
      {"^config/.*\\.ya?ml$", "yaml", {".yaml", ".yml"}},
      {"^(docs|changelog)/.*", "rst", {".rst"}},
      {".*", "toml", {".toml"}},
  };
  // Besides the matches, the list holds near misses. `src/docs/a.md` must not pass for `^docs/`,
  // and `migrations.py` lacks the slash of `migrations/`, whereas `old_migrations/a.py` does
  // match, because that expression is not anchored. A new row needs paths of both sorts to prove
  // anything.
  const Words paths = {"docs/a.md",
                       "docs/x/b.markdown",
                       "docs/a.py",
                       "src/docs/a.md",
                       "src/a.py",
                       "src/x/a.pyi",
                       "src/a.md",
                       "lib/src/a.py",
                       "app/migrations/0001.py",
                       "migrations/a.pyi",
                       "old_migrations/a.py",
                       "migrations.py",
                       "api_pb2.py",
                       "p/api_pb2.pyi",
                       "config/a.yaml",
                       "config/x/b.yml",
                       "config/a.toml",
                       "src/config/a.yaml",
                       "changelog/1.rst",
                       "docs/x.rst",
                       "README.rst",
                       "pyproject.toml",
                       "x/pyproject.toml"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files);
    // The expression stands in single quotes, where YAML leaves backslashes alone; in double
    // quotes `\.` would not be a valid escape.
    auto m = migrate_pre_commit(
        fmt::format("repos:\n  - repo: local\n    hooks:\n      - id: t\n        entry: tool\n"
                    "        language: system\n        files: '{}'\n        types: [{}]\n",
                    c.files, c.type));
    ASSERT_TRUE(m) << m.error().render();
    ASSERT_EQ(m->check.size(), 1u);
    // The message takes the first note without a check, which is fine because it is evaluated only
    // when the list is not empty.
    EXPECT_TRUE(m->partly.empty()) << notes(m->partly)[0];
    const Words& globs = m->check[0].files;
    ASSERT_FALSE(globs.empty());
    // `std::regex` uses the ECMAScript grammar by default, while pre-commit uses Python's. The
    // expressions above keep to syntax that means the same in both.
    const std::regex re(c.files);
    for (const auto& path : paths) {
      const bool of_kind = std::any_of(c.endings.begin(), c.endings.end(),
                                       [&](const std::string& end) { return path.ends_with(end); });
      // `is_excluded` serves as a plain glob matcher here, so true means that the step takes the
      // file. The search is unanchored like pre-commit's own. For `_pb2\.py$`, the path
      // `p/api_pb2.pyi` has a Python ending but is not found by the expression, so the globs must
      // reject it as well.
      EXPECT_EQ(is_excluded(globs, path), of_kind && std::regex_search(path, re)) << path;
    }
  }
}

// Follows arguments through all layers of quoting: out of YAML, into a command line, into a TOML
// string and back through the loader.
TEST(Migrate, ArgumentsReachTheToolWordForWord) {
  auto m = migrate_pre_commit(R"(repos:
  - repo: https://github.com/PyCQA/flake8
    rev: 7.0.0
    hooks:
      - id: flake8
        args: ["--extend-ignore", "E203, W503", "--format={path}: it's \"bad\"", "", 100]
)");
  ASSERT_TRUE(m) << m.error().render();
  const Config config = loaded(pondrik_table(*m));
  ASSERT_EQ(config.check.size(), 1u);
  // Each list item has to stay one word, even with spaces, quotes or a comma inside. The empty
  // argument must survive, since dropping it would shift the ones after it, and the YAML number
  // 100 arrives as the text `100`.
  EXPECT_EQ(config.check[0].argv, (Words{"flake8", "--extend-ignore", "E203, W503",
                                         "--format={path}: it's \"bad\"", "", "100"}));
  // The name still comes from the first word of the command, however awkward the quoting behind it
  // is.
  EXPECT_EQ(config.check[0].name, "flake8");
}

// Builds the `Migration` by hand, so the wording and layout of the notes are tested apart from the
// YAML conversion.
TEST(Migrate, NotesListTheUvLineAndWhatWasLeftBehind) {
  Migration m;
  m.packages = {"black==24.2.0", "bandit[toml]", "pylint>=3"};
  m.not_carried = {{"check-yaml", "pre-commit-hooks housekeeping"}};
  // A verbose expression may span several lines. Each line break and the spaces after it must
  // shrink to one space, because a raw newline would end the `#` comment and leave the rest as
  // bare text.
  m.partly = {{"flake8", "exclude `(?x)^(\n  a|\n  b\n)$` has no glob form"}};
  // The install line is meant for a shell. Requirements with brackets or `>` are quoted, since a
  // shell would take the first for a file pattern and the second for a redirection;
  // `black==24.2.0` needs no quotes.
  EXPECT_EQ(migration_notes(m),
            "# pondrik's configuration for the hooks of .pre-commit-config.yaml.\n"
            "# Install the tools into .venv:\n"
            "#   uv add --dev black==24.2.0 'bandit[toml]' 'pylint>=3'\n"
            "# Not carried over:\n"
            "#   check-yaml: pre-commit-hooks housekeeping\n"
            "# Carried over in part:\n"
            "#   flake8: exclude `(?x)^( a| b )$` has no glob form\n");
  // With nothing to install or to explain, the section headings vanish too and one line remains.
  EXPECT_EQ(migration_notes(Migration{}),
            "# pondrik's configuration for the hooks of .pre-commit-config.yaml.\n");

  // Above the table in pyproject.toml: no install line, which is done once, and
  // nothing a TOML comment may not hold.
  m.not_carried.push_back({"odd\x01id", "bell\x07 and del\x7F"});
  // The note added just above contains the control characters 0x01, 0x07 and 0x7F, which TOML
  // forbids in comments; each is expected as a question mark. In the literal, `\x01id` works
  // because `i` is not a hexadecimal digit. A letter from a to f there would become part of the
  // escape.
  const std::string comments = migration_comments(m);
  EXPECT_EQ(comments,
            "# pondrik's configuration for the hooks of .pre-commit-config.yaml.\n"
            "# Not carried over:\n"
            "#   check-yaml: pre-commit-hooks housekeeping\n"
            "#   odd?id: bell? and del?\n"
            "# Carried over in part:\n"
            "#   flake8: exclude `(?x)^( a| b )$` has no glob form\n");
  // Parsing the comments together with a table proves that the result can go into pyproject.toml,
  // which comparing the text alone would not show.
  EXPECT_TRUE(parse_toml(comments + "[tool.pondrik]\ncheck = []\n"));
}

// Errors must point at the place to edit, with lines and columns counted from 1. A value of the
// wrong type is reported where the value starts: in `        args: --fast` eight spaces and `args:
// ` take 14 columns, so it is column 15. A missing key has no place of its own and is reported at
// the start of the mapping that lacks it.
TEST(Migrate, MalformedFilesFailWithTheLine) {
  const struct {
    const char* yaml;
    const char* error;  // the whole message, or its start when it ends in "..."
  } cases[] = {
      {"repos:\n  - repo: local\n    hooks: [\n", "line 4, column 1: ..."},
      {"repos:\n\t- repo: local\n", "line 2, column ..."},
      {"", "line 1, column 1: a pre-commit configuration is a mapping with `repos`"},
      {"- a\n- b\n", "line 1, column 1: a pre-commit configuration is a mapping with `repos`"},
      {"fail_fast: true\n", "line 1, column 1: no `repos` list"},
      {"repos: 5\n", "line 1, column 8: `repos` must be a list"},
      {"repos:\n  - rev: 1.0\n    hooks: []\n", "line 2, column 5: a repository without `repo`"},
      {"repos:\n  - repo: local\n", "line 2, column 5: `local` has no `hooks` list"},
      {"repos:\n  - repo: local\n    hooks:\n      - name: x\n        entry: x\n",
       "line 4, column 9: a hook without an `id`"},
      {"repos:\n  - repo: https://github.com/psf/black\n    rev: 24.1.0\n    hooks:\n"
       "      - id: black\n        args: --fast\n",
       "line 6, column 15: `args` must be a list"},
      {"repos:\n  - repo: local\n    hooks:\n      - id: x\n        entry: x\n"
       "        language: system\n        pass_filenames: maybe\n",
       "line 7, column 25: `pass_filenames` must be true or false"},
  };
  for (const auto& c : cases) {
    auto m = migrate_pre_commit(c.yaml);
    ASSERT_FALSE(m) << c.yaml;
    const std::string error = m.error().render();
    const std::string_view expected = c.error;
    // Syntax errors end in the YAML parser's own words, so just the start is compared there, after
    // the three dots are cut off.
    if (expected.ends_with("...")) {
      EXPECT_TRUE(error.starts_with(expected.substr(0, expected.size() - 3))) << error;
      // The expected text still includes its three dots, so the message must run more than three
      // characters past the common start. A position without an explanation would fail.
      EXPECT_GT(error.size(), expected.size()) << error;
    } else {
      EXPECT_EQ(error, expected) << c.yaml;
    }
  }
}

// Checks each translation twice: against the globs written here, and by its effect on sample
// paths. The second check also guards the expected globs themselves against mistakes.
TEST(Migrate, RegularExpressionsBecomeGlobsThatNameTheSameFiles) {
  // No value and an empty list are different answers. The first says that the expression has no
  // glob form, the second that it names no file, as `^$` does. A leading slash ties a pattern to
  // the top directory, because one without a slash matches at any depth: `^setup\.py$` becomes
  // `/setup.py`, but `\.pyi$` becomes `*.pyi`. `^foo.*bar\.py$` needs two globs, since `.*` may
  // stay within a name, as in `foobar.py`, or cross directories, as in `foo/x/zbar.py`.
  const struct {
    const char* regex;
    std::optional<Words> globs;
  } cases[] = {
      {"^docs/", Words{"docs/**"}},
      {"^docs", Words{"/docs*"}},
      {"^setup\\.py$", Words{"/setup.py"}},
      {"^src/.*\\.py$", Words{"src/**/*.py"}},
      {"^tests/.*_test\\.py$", Words{"tests/**/*_test.py"}},
      {"^.*\\.pyi$", Words{"*.pyi"}},
      {"\\.pyi$", Words{"*.pyi"}},
      {"_pb2\\.py$", Words{"*_pb2.py"}},
      {"migrations/", Words{"*migrations/"}},
      {".*/migrations/.*", Words{"*/**/migrations/**"}},
      {"^src/gen/", Words{"src/gen/**"}},
      {"^(docs|build)/", Words{"docs/**", "build/**"}},
      {"^(?:a|b/c)\\.py$", Words{"/a.py", "b/c.py"}},
      {"\\.(py|pyi)$", Words{"*.py", "*.pyi"}},
      {"^tests?/", Words{"tests/**", "test/**"}},
      {"^docs/[^/]*\\.md$", Words{"docs/*.md"}},
      {"^v\\d/[a-c_]x\\.py$", Words{"v[0-9]/[a-c_]x.py"}},
      {"^foo.*bar\\.py$", Words{"/foo*bar.py", "foo*/**/*bar.py"}},
      {"^vendor/.+", Words{"vendor/?*"}},
      {"(?x)^(  a\\.py  # one\n | b/  # two\n)$", Words{"/a.py"}},  // `b/$` names no file
      {"^$", Words{}},
      // No glob form.
      {"^(?!src/)", std::nullopt},
      {"(?i)readme", std::nullopt},
      {"^a+\\.py$", std::nullopt},
      {"^[0-9]{4}\\.py$", std::nullopt},
      {"^(a|b)+/", std::nullopt},
      {"^a\\sb", std::nullopt},
      {"^a.*b.*c", std::nullopt},
      {"^(unclosed", std::nullopt},
  };
  // Paths to hold each translation against the expression itself.
  const Words paths = {"docs/conf.py",
                       "docs.py",
                       "src/docs/a.py",
                       "setup.py",
                       "pkg/setup.py",
                       "setup.pyi",
                       "src/a.py",
                       "src/x/y/b.py",
                       "lib/src/a.py",
                       "tests/a_test.py",
                       "tests/x/b_test.py",
                       "tests/a.py",
                       "a.pyi",
                       "x/y/a.pyi",
                       "api_pb2.py",
                       "p/api_pb2.py",
                       "p/api_pb2.pyi",
                       "app/migrations/0001.py",
                       "old_migrations/a.py",
                       "migrations/a.py",
                       "build/a.py",
                       "a.py",
                       "b/c.py",
                       "b/c/d.py",
                       "test/a.py",
                       "docs/a.md",
                       "docs/x/a.md",
                       "v1/bx.py",
                       "v1/dx.py",
                       "foobar.py",
                       "foo/x/zbar.py",
                       "foo/bar.py",
                       "vendor/a.py",
                       "vendor.py"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.regex);
    const auto globs = regex_to_globs(c.regex);
    EXPECT_EQ(globs, c.globs);
    // Nothing can be matched without globs, and `std::regex` has no verbose mode, so the `(?x)`
    // row relies on the written globs alone. An empty list is still checked and has to match none
    // of the paths.
    if (!globs || std::string_view(c.regex).starts_with("(?x)")) continue;
    const std::regex re(c.regex);
    for (const auto& path : paths) {
      // Directories count as well: `^docs` finds `docs/conf.py`, so the glob `/docs*` must also
      // cover the files inside a directory it matches.
      EXPECT_EQ(is_excluded(*globs, path), std::regex_search(path, re)) << path;
    }
  }
}

// Decides which `rev` values become `==` pins. A wrong yes would write a requirement that cannot
// be installed, while a no merely leaves the package unpinned, as with `stable` in the cases
// above.
TEST(Migrate, OnlyReleaseVersionsArePinned) {
  // One leading `v` is removed, not two. Suffixes must come in the order pre-release, post, dev,
  // and the first two need a number, so `1.0b10.post3.dev4` passes while `1.2a` and `1.0.post1a1`
  // do not. The commit hash is refused, and so is a version with a trailing space.
  const struct {
    const char* rev;
    std::optional<std::string> version;
  } cases[] = {
      {"1", "1"},
      {"v3.15.0", "3.15.0"},
      {"24.1.1", "24.1.1"},
      {"2.0rc1", "2.0rc1"},
      {"1.0a2", "1.0a2"},
      {"1.0b10.post3.dev4", "1.0b10.post3.dev4"},
      {"1.0.post1", "1.0.post1"},
      {"1.0.dev0", "1.0.dev0"},
      {"", std::nullopt},
      {"v", std::nullopt},
      {"stable", std::nullopt},
      {"1.", std::nullopt},
      {".1", std::nullopt},
      {"1.2a", std::nullopt},
      {"1.0.post", std::nullopt},
      {"1.0.post1a1", std::nullopt},
      {"1.0rc1rc2", std::nullopt},
      {"vv1", std::nullopt},
      {"1.0-1", std::nullopt},
      {"a1b2c3d4e5f60718293a4b5c6d7e8f9012345678", std::nullopt},
      {"1.0 ", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(version_of(c.rev), c.version) << c.rev;
  }
}

// `command_line` has to be the exact inverse of `split_command`, since migrated commands are
// stored as one string and split again on loading.
TEST(Migrate, CommandLinesSplitBackIntoTheSameWords) {
  // These are the words that break simple quoting: one with both kinds of quote, one that is
  // nothing but a quote, an empty one that would vanish without quotes, and a non-breaking space,
  // which must not separate words.
  const std::vector<Words> cases = {
      {"black"},
      {"mypy", "--config-file", "my config.ini"},
      {"x", "it's"},
      {"x", "say \"hi\""},
      {"x", "both ' and \" here", "'", "\""},
      {"x", ""},
      {"x", "tab\there", "nbsp\xC2\xA0here"},
  };
  for (const auto& words : cases) {
    const std::string line = command_line(words);
    auto split = split_command(line);
    ASSERT_TRUE(split) << line;
    EXPECT_EQ(*split, words) << line;
  }
  // The round trip would also succeed with needless quotes, so this pins down that plain words are
  // written bare.
  EXPECT_EQ(command_line({"ruff", "check", "--fix"}), "ruff check --fix");
}

// Appending works on text: what was there stays byte for byte, and a file that cannot take the
// table is refused with a reason.
TEST(Migrate, AppendingKeepsTheFileAndRefusesASecondTable) {
  const std::string table = "[tool.pondrik]\nfix = []\ncheck = [\n  \"flake8\",\n]\n";
  const struct {
    std::string before;
    // The added newlines depend on the end of the file. An empty file gets none, one without a
    // final newline gets two, and one that ends in a newline gets one, even after a blank line.
    // Windows line endings are kept and not converted.
    std::string after;
  } fits[] = {
      {"", table},
      {"[project]\nname = \"x\"\n", "[project]\nname = \"x\"\n\n" + table},
      {"[project]\nname = \"x\"", "[project]\nname = \"x\"\n\n" + table},
      {"[tool.black]\nline-length = 100\r\n\r\n",
       "[tool.black]\nline-length = 100\r\n\r\n\n" + table},
  };
  for (const auto& c : fits) {
    auto out = append_table(c.before, table);
    ASSERT_TRUE(out) << out.error().render();
    EXPECT_EQ(*out, c.after);
  }

  // A second table is recognized in all three TOML spellings: as a header, as an inline value and
  // as a dotted key. The last row has no such table, but TOML does not let a header extend an
  // inline table, so the combined text would be invalid.
  const struct {
    const char* before;
    const char* error;
  } refused[] = {
      {"[tool.pondrik]\n",
       "it already has a [tool.pondrik] table; run `pondrik migrate` "
       "without --write and merge the table by hand"},
      {"[tool]\npondrik = { check = [] }\n",
       "it already has a [tool.pondrik] table; run "
       "`pondrik migrate` without --write and merge the "
       "table by hand"},
      {"tool.pondrik.log = \"x\"\n",
       "it already has a [tool.pondrik] table; run `pondrik "
       "migrate` without --write and merge the table by hand"},
      {"[project\n", "line 1, column ..."},
      {"tool = { black = { line-length = 1 } }\n", "the table does not fit into the file: ..."},
  };
  for (const auto& c : refused) {
    auto out = append_table(c.before, table);
    ASSERT_FALSE(out) << c.before;
    const std::string error = out.error().render();
    const std::string_view expected = c.error;
    if (expected.ends_with("...")) {
      EXPECT_TRUE(error.starts_with(expected.substr(0, expected.size() - 3))) << error;
    } else {
      EXPECT_EQ(error, expected);
    }
  }
}

}  // namespace
}  // namespace pondrik

namespace pondrik {
namespace {

// Covers the division of a migrated table in a repository with nested projects, where paths must
// be rewritten relative to the project that receives the step.
TEST(MigrateProjects, AStepGoesToTheDeepestProjectAllItsFilesLieIn) {
  const auto step = [](std::string name, std::vector<std::string> files) {
    MigratedStep s;
    s.name = std::move(name);
    s.argv = {"tool"};
    s.files = std::move(files);
    s.exclude = {"api/gen/**", "docs/**", "*_pb2.py"};
    return s;
  };
  Migration m;
  // `inner` lies in both `api` and `api/inner`, so the deeper project has to win. `both` spans two
  // projects, `top` lies in none but the root, and `all` names no files, so these three cannot
  // move.
  m.check = {step("api", {"api/**/*.py", "api/**/*.pyi"}), step("inner", {"api/inner/**"}),
             step("both", {"api/**", "lib/**"}), step("top", {"scripts/**"}), step("all", {})};
  m.exclude = {"generated/**", "api/vendor/**"};
  // The call also changes `m`: steps that move are taken out of it, and the rest stay for the
  // root, which is the empty string in the list. The result has entries just for the two projects
  // that received a step, so neither the root nor `lib` appears.
  auto by = steps_by_project(m, {"", "api", "api/inner", "lib"});
  ASSERT_EQ(by.size(), 2u);
  ASSERT_EQ(by["api"].check.size(), 1u);
  EXPECT_EQ(by["api"].check[0].files, (std::vector<std::string>{"**/*.py", "**/*.pyi"}));
  EXPECT_EQ(by["api"].check[0].exclude,
            (std::vector<std::string>{"gen/**", "*_pb2.py", "vendor/**"}));
  ASSERT_EQ(by["api/inner"].check.size(), 1u);
  // When the pattern is the whole project directory, cutting off `api/inner/` leaves `**`, not an
  // empty list, so the step still says which files it takes.
  EXPECT_EQ(by["api/inner"].check[0].files, (std::vector<std::string>{"**"}));
  std::vector<std::string> left;
  for (const auto& s : m.check) left.push_back(s.name);
  // The steps left behind keep their original order, which a removal by swapping with the last
  // element would disturb.
  EXPECT_EQ(left, (std::vector<std::string>{"both", "top", "all"}));
}

}  // namespace
}  // namespace pondrik
