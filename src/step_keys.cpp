/*
 * Finds a step key by exact name, suggests a known spelling for a mistyped one and renders the
 * guide's table, each by walking STEP_KEYS in row order. The error message asks for the nearest
 * key by edit distance and drops the suggestion when even that one is too far off. No state is
 * kept between calls.
 */
#include "step_keys.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace pondrik {
namespace {

// Optimal string alignment distance: a swap of two neighbours is one edit,
// the usual slip in a key typed by hand.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // d[i][j] is the distance between the first i bytes of `a` and the first j of `b`.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // For `nmae` against `name`, i = j = 3 takes d[1][1] + 1 = 1, where two substitutions would
      // cost 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

const StepKeyRule* find_step_key(std::string_view name) {
  const auto found = std::find_if(STEP_KEYS.begin(), STEP_KEYS.end(),
                                  [&](const StepKeyRule& rule) { return rule.name == name; });
  // Points into the constant table, so the caller never frees it.
  return found == STEP_KEYS.end() ? nullptr : &*found;
}

// The limit grows with the known key's length: `cmd` allows 1 edit, `timeout_s` 3.
std::optional<std::string_view> nearest_step_key(std::string_view name) {
  std::optional<std::string_view> best;
  std::size_t best_distance = 0;
  for (const auto& rule : STEP_KEYS) {
    const std::size_t d = edit_distance(name, rule.name);
    // Strictly less, so on a tie the earlier row wins.
    if (!best || d < best_distance) {
      best = rule.name;
      best_distance = d;
    }
  }
  // A third of the key, and at least one edit: further off is another word.
  if (!best || best_distance > std::max<std::size_t>(1, best->size() / 3)) return std::nullopt;
  return best;
}

std::string unknown_step_key(std::string_view name, std::string_view where) {
  if (const auto near = nearest_step_key(name)) {
    return fmt::format("unknown key `{}` in `{}`; did you mean `{}`?", name, where, *near);
  }
  return fmt::format("unknown key `{}` in `{}`", name, where);
}

std::string step_key_table() {
  std::string out = "| Key | Default | Meaning |\n|---|---|---|\n";
  for (const auto& rule : STEP_KEYS) {
    out += fmt::format("| `{}` | {} | {} |\n", rule.name, rule.default_text, rule.meaning);
  }
  return out;
}

}  // namespace pondrik
