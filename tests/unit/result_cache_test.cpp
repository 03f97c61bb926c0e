// The result cache's key, its store and the reasons it gives for a miss.

#include "result_cache.hpp"

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace pondrik {
namespace {

// The baseline that the tests change one field at a time. The file marked absent lets a case make
// one appear. The output limit, pass_files, settings and tree keep their defaults, so those
// defaults must differ from the values the cases set.
CacheInputs base_inputs() {
  CacheInputs in;
  in.version = "0.3.0";
  in.argv = {"/repo/.venv/bin/flake8", "--max-line-length=100"};
  in.timeout_s = 60;
  in.programs = {"/repo/.venv/bin/flake8 220 1700000000.000000000 42",
                 "/repo/.venv/bin/python 8 1700000000.000000000 43"};
  in.files = {"100644 aaaa a.py", "100644 bbbb b.py"};
  in.config = {"pyproject.toml 1111", "setup.cfg absent"};
  return in;
}

TEST(ResultCache, EachInputChangedAloneMissesAndNothingChangedHits) {
  const CacheKey same = cache_key(base_inputs());
  EXPECT_EQ(cache_key(base_inputs()).key, same.key);
  const struct {
    const char* what;
    std::function<void(CacheInputs&)> change;
    std::size_t part;  // which fingerprint moves
  } cases[] = {
      {"one file's content", [](CacheInputs& i) { i.files[0] = "100644 cccc a.py"; }, 2},
      {"a file added", [](CacheInputs& i) { i.files.push_back("100644 dddd c.py"); }, 2},
      {"the order", [](CacheInputs& i) { std::swap(i.files[0], i.files[1]); }, 2},
      {"a file's mode", [](CacheInputs& i) { i.files[0] = "100755 aaaa a.py"; }, 2},
      {"an argument", [](CacheInputs& i) { i.argv[1] = "--max-line-length=99"; }, 0},
      {"an argument split differently",
       [](CacheInputs& i) {
         // Run together, "--max-line-length=1" and "00" spell the baseline's argument, so the key
         // has to record where each argument ends.
         i.argv = {"/repo/.venv/bin/flake8", "--max-line-length=1", "00"};
       },
       0},
      {"the timeout", [](CacheInputs& i) { i.timeout_s = 61; }, 0},
      {"the output limit", [](CacheInputs& i) { i.max_output_lines = 10; }, 0},
      {"pass_files", [](CacheInputs& i) { i.pass_files = false; }, 0},
      {"pondrik's version", [](CacheInputs& i) { i.version = "0.3.1"; }, 0},
      {"a keyed step setting", [](CacheInputs& i) { i.settings.push_back("reads=tree"); }, 0},
      {"the program file touched",
       [](CacheInputs& i) { i.programs[0] = "/repo/.venv/bin/flake8 220 1700000001.000000000 42"; },
       1},
      {"the interpreter replaced",
       [](CacheInputs& i) { i.programs[1] = "/repo/.venv/bin/python 8 1700000000.000000000 99"; },
       1},
      {"pyproject.toml edited", [](CacheInputs& i) { i.config[0] = "pyproject.toml 2222"; }, 3},
      {"a configuration file appearing", [](CacheInputs& i) { i.config[1] = "setup.cfg 3333"; }, 3},
      {"a cache_inputs path", [](CacheInputs& i) { i.config.push_back("extra.txt 4444"); }, 3},
      {"the whole tree", [](CacheInputs& i) { i.tree = "5555"; }, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CacheInputs in = base_inputs();
    c.change(in);
    const CacheKey changed = cache_key(in);
    EXPECT_NE(changed.key, same.key);
    // Comparing two booleans checks both directions: the named part must move and the other three
    // must stay. Part 0 covers the command, version and settings, 1 the programs, 2 the files, 3
    // the configuration and tree. A changed file thus gives false, false, true, false as p goes
    // from 0 to 3.
    for (std::size_t p = 0; p < 4; ++p) {
      EXPECT_EQ(changed.parts[p] != same.parts[p], p == c.part) << p;
    }
  }
}

// The words come from the first line, without spaces after the #! or a trailing carriage return.
// An interpreter's own arguments are left out, but after env the next word is the program to look
// up and is kept, unless an option such as -S stands there. The ELF literal is split because \x7fE
// would be read as one hex escape.
TEST(ResultCache, TheShebangNamesTheInterpreter) {
  const struct {
    std::string_view head;
    std::vector<std::string> words;
  } cases[] = {
      {"#!/repo/.venv/bin/python3\nimport sys\n", {"/repo/.venv/bin/python3"}},
      {"#! /usr/bin/python3 -u\n", {"/usr/bin/python3"}},
      {"#!/usr/bin/env python3\n", {"/usr/bin/env", "python3"}},
      {"#!/usr/bin/env -S python3 -u\n", {"/usr/bin/env"}},
      {"#!/bin/sh\r\n", {"/bin/sh"}},
      {"\x7f"
       "ELF",
       {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(shebang_words(c.head), c.words) << c.head;
}

TEST(ResultCache, AMissSaysWhatChanged) {
  const CacheKey key = cache_key(base_inputs());
  EXPECT_EQ(miss_reason(key, nullptr), "never passed before");
  CacheInputs in = base_inputs();
  in.files[0] = "100644 cccc a.py";
  in.config[0] = "pyproject.toml 9999";
  const CacheKey other = cache_key(in);
  // The entry holds the parts but no list of configuration inputs, so the reason can name no more
  // than the group. Parts 2 and 3 differ from the current key, and their phrases are joined by a
  // semicolon in that order.
  const CacheEntry last{other.key, 1, other.parts, "flake8"};
  EXPECT_EQ(miss_reason(key, &last),
            "the files given changed; the configuration or the tree changed");
}

// With the configuration inputs kept beside the entry, a miss names them.
TEST(ResultCache, AMissNamesTheConfigurationFileThatChanged) {
  const auto reason = [](std::vector<std::string> then, std::vector<std::string> now,
                         std::string tree = "") {
    CacheInputs before = base_inputs(), after = base_inputs();
    before.config = std::move(then);
    after.config = std::move(now);
    after.tree = std::move(tree);
    const CacheKey old = cache_key(before);
    ResultCache cache;
    cache.remember("black", old, 1);
    // Through the store's own line, as the next run reads it.
    const auto back = parse_cache(format_cache({*cache.last_for("black")}));
    EXPECT_EQ(back.size(), 1u);
    return miss_reason(cache_key(after), &back.at(0));
  };
  const std::vector<std::string> top{"pyproject.toml 1111", "pkg/pyproject.toml absent"};
  EXPECT_EQ(reason(top, {"pyproject.toml 1111", "pkg/pyproject.toml 2222"}),
            "pkg/pyproject.toml changed");
  EXPECT_EQ(reason({"pyproject.toml 1111", "pkg/pyproject.toml 2222"},
                   {"pyproject.toml 1111", "pkg/pyproject.toml 3333"}),
            "pkg/pyproject.toml changed");
  EXPECT_EQ(reason(top, {"pyproject.toml absent", "pkg/pyproject.toml absent"}),
            "a configuration file was removed");
  EXPECT_EQ(reason(top, top, "a tree"), "the tree changed");
  EXPECT_EQ(reason(top, top), "not remembered");
}

TEST(ResultCache, TheStoreKeepsWhatReadsAndDropsTheRest) {
  const CacheKey a = cache_key(base_inputs());
  CacheInputs in = base_inputs();
  in.version = "x";
  const CacheKey b = cache_key(in);
  const std::string text =
      format_cache({{a.key, 5, a.parts, "flake8"}, {b.key, 6, b.parts, "ty check"}});
  auto back = parse_cache(text);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1].step, "ty check");
  EXPECT_EQ(back[1].parts, b.parts);
  // Damage of any kind costs entries, never a wrong one.
  EXPECT_TRUE(parse_cache("not a cache\n" + text.substr(16)).empty());
  EXPECT_EQ(parse_cache(text.substr(0, text.size() - 1)).size(), 1u);
  // The header takes the first 16 bytes, so index 16 is where the first entry's key begins.
  // Spoiling it costs that entry while the second still reads.
  std::string bad = text;
  bad[16] = 'z';  // the first key is no longer a fingerprint
  EXPECT_EQ(parse_cache(bad).size(), 1u);
  // Cuts the text at every length short of the whole, within the header and within entries.
  // Entries may go missing, but a shortened key must not come back as a different one.
  for (std::size_t cut = 0; cut < text.size(); ++cut) {
    for (const auto& e : parse_cache(text.substr(0, cut))) {
      EXPECT_TRUE(e.key == a.key || e.key == b.key);
    }
  }
}

TEST(ResultCache, SavingMergesAnotherRunsEntriesAndKeepsTheNewest) {
  TempDir dir("result-cache");
  const CacheKey a = cache_key(base_inputs());
  {
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // load reads them. An unreadable store loads as an empty cache.
    std::ofstream(dir.path() + "/" + CACHE_FILE) << "garbage";
    ResultCache cache = ResultCache::load(dir.path());
    EXPECT_FALSE(cache.contains(a.key));
    cache.remember("flake8", a, 100);
    EXPECT_TRUE(cache.contains(a.key));
    ASSERT_TRUE(cache.save());
  }
  ResultCache first = ResultCache::load(dir.path());
  // Both copies are loaded before either saves, so this one knows nothing of what `first` adds and
  // its save has to merge with the file. It also still holds the entry of time 100, which the size
  // limit has to drop again.
  ResultCache second = ResultCache::load(dir.path());
  EXPECT_TRUE(first.contains(a.key));
  CacheInputs in = base_inputs();
  for (std::size_t i = 0; i < MAX_CACHE_ENTRIES + 10; ++i) {
    in.version = std::to_string(i);
    first.remember("many", cache_key(in), 200 + static_cast<std::int64_t>(i));
  }
  ASSERT_TRUE(first.save());
  in.version = "other run";
  const CacheKey c = cache_key(in);
  second.remember("pyflakes", c, 1'000'000);
  ASSERT_TRUE(second.save());
  ResultCache after = ResultCache::load(dir.path());
  EXPECT_TRUE(after.contains(c.key));
  EXPECT_FALSE(after.contains(a.key)) << "the oldest entries make room";
  in.version = std::to_string(MAX_CACHE_ENTRIES + 9);
  EXPECT_TRUE(after.contains(cache_key(in).key));
  ASSERT_NE(after.last_for("many"), nullptr);
  EXPECT_EQ(after.last_for("many")->time, 200 + static_cast<std::int64_t>(MAX_CACHE_ENTRIES) + 9);
}

TEST(ResultCache, ConfigurationIsLookedForAboveEachFileGiven) {
  using V = std::vector<std::string>;
  EXPECT_EQ(config_directories({}), V{""});
  EXPECT_EQ(config_directories({"a.py", "b.py"}), V{""});
  // The empty string stands for the top and comes first. pkg/sub/a.py adds pkg and then pkg/sub,
  // the next two files add nothing new, and other/d.py adds other.
  EXPECT_EQ(config_directories({"pkg/sub/a.py", "pkg/b.py", "pkg/sub/c.py", "other/d.py"}),
            (V{"", "pkg", "pkg/sub", "other"}));
}

TEST(ResultCache, TypeCheckersAndPylintReadTheWholeTree) {
  using V = std::vector<std::string>;
  EXPECT_TRUE(reads_whole_tree(V{"/repo/.venv/bin/mypy", "--strict"}));
  EXPECT_TRUE(reads_whole_tree(V{"pylint"}));
  EXPECT_TRUE(reads_whole_tree(V{"/usr/bin/python3", "-m", "mypy"}));
  EXPECT_FALSE(reads_whole_tree(V{"/repo/.venv/bin/flake8"}));
  // The word right after -m names the module, so mypy as an argument to flake8 does not count.
  EXPECT_FALSE(reads_whole_tree(V{"python3", "-m", "flake8", "mypy"}));
  EXPECT_FALSE(reads_whole_tree(V{"mypy-report"}));
}

TEST(ResultCache, CacheInputsTakeFilesDirectoriesAndPatterns) {
  TempDir dir("result-cache");
  for (const char* f : {"rules/a.txt", "rules/deep/b.txt", "conf/x.ini", "conf/y.cfg"}) {
    std::filesystem::create_directories(std::filesystem::path(dir.path() + "/" + f).parent_path());
    std::ofstream(dir.path() + "/" + f) << f;
  }
  // The directory is walked in depth, the pattern picks x.ini but not y.cfg, and a path that
  // matches nothing stays in the list. rules/a.txt comes in twice yet is listed once, and the
  // result is sorted.
  auto files = expand_inputs(dir.path(), {"./rules/", "conf/*.ini", "missing.txt", "rules/a.txt"});
  ASSERT_TRUE(files) << files.error().render();
  EXPECT_EQ(*files, (std::vector<std::string>{"conf/x.ini", "missing.txt", "rules/a.txt",
                                              "rules/deep/b.txt"}));
  auto prints = config_fingerprints(dir.path(), {"", "conf"}, *files);
  ASSERT_TRUE(prints);
  // Each of the two directories gives one line per CONFIG_INPUTS name, found or not, and the four
  // expanded paths follow in order. Offset 1 after the directories is therefore missing.txt, kept
  // as absent so that creating it later changes the key.
  EXPECT_EQ(prints->size(), 2 * std::size(CONFIG_INPUTS) + 4);
  EXPECT_EQ(prints->at(2 * std::size(CONFIG_INPUTS) + 1), "missing.txt absent");
}

TEST(ResultCache, TheBoundHoldsForLongNamesAndClocksSetBack) {
  TempDir dir("result-cache");
  CacheInputs in = base_inputs();
  {
    ResultCache cache = ResultCache::load(dir.path());
    // As full as it gets, every entry from the future, every name long.
    for (std::size_t i = 0; i < MAX_CACHE_ENTRIES; ++i) {
      in.version = "future " + std::to_string(i);
      cache.remember(std::string(2000, 's'), cache_key(in), 4'000'000'000);
    }
    ASSERT_TRUE(cache.save());
  }
  // Opening at the end makes tellg the file size. If the open failed, tellg gives -1, which the
  // cast turns into a huge number that fails the bound.
  std::ifstream file(dir.path() + "/" + CACHE_FILE, std::ios::binary | std::ios::ate);
  EXPECT_LE(static_cast<std::size_t>(file.tellg()), MAX_CACHE_BYTES);
  ResultCache full = ResultCache::load(dir.path());
  EXPECT_TRUE(full.contains(cache_key(in).key)) << "the whole store reads back";
  in.version = "now";
  const CacheKey now = cache_key(in);
  // Time 1000 is far older than the 4,000,000,000 of the stored entries, so evicting by time alone
  // would drop this entry in the very save that adds it.
  full.remember("flake8", now, 1'000);
  ASSERT_TRUE(full.save());
  ResultCache after = ResultCache::load(dir.path());
  EXPECT_TRUE(after.contains(now.key)) << "a new answer is never evicted at once";
}

}  // namespace
}  // namespace pondrik
