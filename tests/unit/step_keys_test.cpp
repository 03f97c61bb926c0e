/*
 * Checks key lookup for steps: a mistyped key is answered with the nearest real key or with
 * nothing, and each row of STEP_KEYS can be found by its name and appears in the text of
 * step_key_table.
 */
#include "step_keys.hpp"

#include <gtest/gtest.h>

namespace pondrik {
namespace {

TEST(StepKeys, AMistypedKeyNamesTheOneMeant) {
  const struct {
    const char* typed;
    const char* meant;  // empty: none is near enough
  } cases[] = {
      {"timout_s", "timeout_s"}, {"timeout", "timeout_s"}, {"pass_file", "pass_files"},
      {"exlcude", "exclude"},    {"stage", "stages"},      {"cache_input", "cache_inputs"},
      {"command", ""},           {"colour", ""},           {"x", ""},
      {"max_output", ""},        {"buitlin", "builtin"},   {"arg", "args"},
  };
  for (const auto& c : cases) {
    const auto near = nearest_step_key(c.typed);
    EXPECT_EQ(near.value_or(""), c.meant) << c.typed;
  }
  EXPECT_EQ(unknown_step_key("timout_s", "check[0]"),
            "unknown key `timout_s` in `check[0]`; did you mean `timeout_s`?");
}

TEST(StepKeys, EveryKeyHasOneRowAndTheGuideListsIt) {
  const std::string table = step_key_table();
  for (const auto& rule : STEP_KEYS) {
    // Comparing addresses rather than names makes a duplicate row fail, since the lookup can
    // return only one of the two.
    EXPECT_EQ(find_step_key(rule.name), &rule);
    EXPECT_NE(table.find("| `" + std::string(rule.name) + "` |"), std::string::npos) << rule.name;
  }
  EXPECT_EQ(find_step_key("nope"), nullptr);
}

}  // namespace
}  // namespace pondrik
