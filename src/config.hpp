#pragma once
// The four configuration layers: built-in registry, [tool.pondrik] in
// pyproject.toml, the personal hooks.local.toml in the git directory, and
// PONDRIK_SKIP.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "steps.hpp"

namespace pondrik {

struct Config {
  std::vector<Step> fix{};
  std::vector<Step> check{};
  std::optional<std::string> log{};  // exactly as configured
  // The top-level `exclude` patterns of every layer, which load_config also
  // adds to every step's own.
  std::vector<std::string> exclude{};
  // False when any layer turned remembering results off for every step.
  bool cache = true;
  // Stop after the first step that fails, in order: fixers, then checks.
  bool fail_fast = false;
  // Every step's `warm` that the step does not set itself; unset: each
  // program decides.
  std::optional<bool> warm{};
  std::vector<std::string> warnings{};  // each layer's, in order
  std::vector<std::string> skipped{};   // the steps PONDRIK_SKIP dropped, by name
};

// One layer of configuration; a key left out leaves the configuration as it was.
struct Layer {
  std::optional<std::vector<StepSpec>> fix;           // replaces the fix list
  std::optional<std::vector<StepSpec>> check;         // replaces the check list
  std::optional<std::vector<StepSpec>> extend_fix;    // appended after `fix`
  std::optional<std::vector<StepSpec>> extend_check;  // appended after `check`
  std::optional<std::string> log;
  std::optional<std::vector<std::string>> exclude;  // added to the earlier layers' patterns
  std::optional<bool> cache;
  std::optional<bool> fail_fast;
  std::optional<bool> warm;
  // What the reader ignored and the user should hear of: unknown keys.
  std::vector<std::string> warnings{};
};

// The [tool] table of pyproject.toml: only our own table is read.
struct Tool {
  std::optional<Layer> pondrik;
};

struct PyProject {
  std::optional<Tool> tool;
};

// The documents as TOML. The error is one line: the reader's description of the
// problem with its line and column.
Result<PyProject> parse_pyproject(std::string_view text);
// The overlay is a Layer at its top level.
Result<Layer> parse_overlay(std::string_view text);

// Applies the layer's keys in the fixed order fix, check, extend_fix,
// extend_check, log, stopping at the first entry that does not resolve.
Result<void> apply_layer(Config& config, const Layer& layer);

// The whole file as UTF-8 text, or nothing when it does not exist. Only a
// regular file of at most MAX_CONFIG_FILE_BYTES is read.
Result<std::optional<std::string>> read_optional(const std::string& path);

// Builds the configuration for the repository at `root` from the built-in
// registry, both files and PONDRIK_SKIP (which names fixers and checks alike). The personal overlay
// lives in the repository's common git directory (`git rev-parse --git-common-dir`, absolute), so
// every worktree of a clone shares it; it is `<root>/.git` in an ordinary repository.
Result<Config> load_config(const std::string& root, const std::string& git_common_dir);

// The layers of one project, `project` being its directory relative to the
// top (empty for the top): its own pyproject.toml, then the overlay, each
// step marked with the project; PONDRIK_SKIP is not applied.
Result<Config> load_layers(const std::string& root, const std::string& git_common_dir,
                           const std::string& project);

// Drops from every configuration the steps `skip` names (the PONDRIK_SKIP
// text: names separated by commas, trimmed, matched exactly), by a step's own
// name or as `label: name` with its configuration's label (none when empty),
// and records them in each `skipped`; a name of no step is warned of in the
// first configuration.
void apply_skip(std::span<Config* const> configs, std::span<const std::string> labels,
                std::string_view skip);

}  // namespace pondrik
