#pragma once
// The result cache as one run uses it: the key of a step about to run on
// given files, whether it is remembered, and remembering the successes.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "program_prints.hpp"
#include "result_cache.hpp"
#include "steps.hpp"
#include "venv.hpp"

namespace pondrik {

// Where what the environment has installed is remembered between runs, in the
// common git directory.
inline constexpr const char* INSTALLED_MEMO = "pondrik-installed";

class StepMemory {
 public:
  // A memory that remembers nothing and answers nothing.
  StepMemory() = default;
  // `objects` maps each staged file to "mode object" as staged: what the
  // tools are given is that content.
  // Without `answering`, every step runs, and what passes is still
  // remembered (`run --no-cache`).
  StepMemory(std::string root, const std::string& common_dir, ToolEnv env,
             std::map<std::string, std::string> objects, bool answering = true);

  bool enabled() const { return enabled_; }
  // Each project's tools' environment, by directory, as the runner has them.
  void project_envs(std::map<std::string, ToolEnv> envs) { envs_ = std::move(envs); }
  // The staged content of a file changed (the fixers' rewrite was staged).
  void restaged(const std::string& path, const std::string& mode_object);
  // Files that no longer hold their staged content (a fixer rewrote them and
  // they are not staged yet): no key covers them until they are.
  void unsettled(const std::vector<std::string>& paths);

  // The key for `step` given `files`, or nothing when the step may not be
  // remembered (`cache = false`, or an input pondrik cannot see).
  std::optional<CacheKey> key_for(const Step& step, const std::vector<std::string>& files);
  // Whether the answer is remembered; traces a miss and its reason.
  bool answered(const Step& step, const CacheKey& key) const;
  void remember(const Step& step, const CacheKey& key);
  // Writes what this run remembered; a failure only costs later misses.
  void save() const;

 private:
  bool enabled_ = false;
  bool answering_ = true;
  std::string root_;
  ToolEnv env_;
  std::map<std::string, ToolEnv> envs_;
  std::map<std::string, std::string> objects_;
  std::optional<std::optional<std::string>> tree_;  // read once, when a step needs it
  std::string installed_memo_;
  ProgramPrints programs_;
  // Each environment's fingerprint, read once; nothing when it could not be.
  std::map<std::string, std::optional<std::string>> installed_;
  std::vector<std::string> installed_changes_;  // since the environments were seen last
  std::unique_ptr<ResultStore> cache_;
};

// Whether remembering is allowed at all: PONDRIK_CACHE set to 0, false, no
// or off (in any case) turns it off.
bool cache_wanted();

}  // namespace pondrik
