#include "step_memory.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "clock.hpp"
#include "content_hash.hpp"
#include "files.hpp"
#include "git.hpp"
#include "installed.hpp"
#include "text.hpp"

namespace pondrik {

namespace {

// The environment a program runs from: the one it was installed into when it
// sits in an environment's `bin` (a console script, or `.venv/bin/python` for
// `python -m`), whether or not that one is active; else the active one.
std::string environment_of(const std::string& program, const std::string& active) {
  const std::string env = parent_directory(parent_directory(program));
  if (!env.empty() && is_regular_file(join_path(env, "pyvenv.cfg"))) return env;
  return active;
}

}  // namespace

bool cache_wanted() {
  const char* value = std::getenv("PONDRIK_CACHE");
  if (!value) return true;
  std::string word(trim_white_space(value));
  std::transform(word.begin(), word.end(), word.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return !(word == "0" || word == "false" || word == "no" || word == "off");
}

StepMemory::StepMemory(std::string root, const std::string& common_dir, ToolEnv env,
                       std::map<std::string, std::string> objects, bool answering)
    : enabled_(true),
      answering_(answering),
      root_(std::move(root)),
      env_(std::move(env)),
      objects_(std::move(objects)),
      installed_memo_(join_path(common_dir, INSTALLED_MEMO)),
      programs_(root_, join_path(common_dir, PROGRAM_MEMO)),
      cache_(std::make_unique<ResultCache>(ResultCache::load(common_dir))) {}

void StepMemory::restaged(const std::string& path, const std::string& mode_object) {
  objects_[path] = mode_object;
}

void StepMemory::unsettled(const std::vector<std::string>& paths) {
  for (const auto& p : paths) objects_.erase(p);
}

std::optional<CacheKey> StepMemory::key_for(const Step& step,
                                            const std::vector<std::string>& files) {
  if (!enabled_) return std::nullopt;
  if (!step.cache) {
    spdlog::debug("step `{}`: not remembered (cache = false)", step.name);
    return std::nullopt;
  }
  // A built-in costs less to run than its key would to make.
  if (step.builtin) return std::nullopt;
  CacheInputs in;
  in.version = PONDRIK_VERSION;
  const auto project_env = envs_.find(step.project);
  const ToolEnv& tool_env = project_env == envs_.end() ? env_ : project_env->second;
  const std::string cwd = step.project.empty() ? root_ : join_path(root_, step.project);
  auto program =
      find_executable(ProgramName{step.argv.front()}, SearchPath{tool_env.path}, WorkDir{cwd});
  if (!program) return std::nullopt;  // it will not start: nothing to remember
  in.argv = step.argv;
  in.argv.front() = key_path(root_, *program);
  in.pass_files = step.pass_files;
  if (step.timeout) in.timeout_s = static_cast<std::uint64_t>(step.timeout->count());
  in.max_output_lines = step.max_output_lines;
  for (const auto& rule : STEP_KEYS) {
    // The program's path is already there, resolved; the rest as written.
    if (rule.keyed && rule.key != StepKey::Cmd) {
      in.settings.push_back(fmt::format("{}={}", rule.name, step_key_text(step, rule.key)));
    }
  }
  // Where it runs, which a tool given no files reads its tree from; the top
  // adds nothing, so a one-project repository keeps its answers.
  if (!step.project.empty()) in.settings.push_back("project=" + step.project);
  // Not PATH itself: git puts its own directory in front of it for hooks, so
  // a run by hand and the commit's hook would never share an answer.
  in.programs = programs_.of_program(*program, tool_env.path);
  // The virtualenv the tool runs in is part of what it is.
  const char* inherited = std::getenv("VIRTUAL_ENV");
  const std::string venv = tool_env.virtual_env.value_or(inherited ? inherited : "");
  in.programs.push_back("VIRTUAL_ENV=" +
                        (venv.empty() ? std::string("(unset)") : key_path(root_, venv)));
  // And what it has installed: a plugin added, a library upgraded, the
  // environment rebuilt are new inputs, though no program file changed.
  const std::string env = environment_of(*program, venv);
  if (!env.empty()) {
    auto found = installed_.find(env);
    if (found == installed_.end()) {
      std::optional<std::string> fingerprint;
      if (auto set = installed_in(env, installed_memo_)) {
        fingerprint = std::move(set->fingerprint);
        installed_changes_.insert(installed_changes_.end(), set->changes.begin(),
                                  set->changes.end());
      } else {
        spdlog::debug("cannot read what {} has installed: {}", display_path(env),
                      set.error().render());
      }
      found = installed_.emplace(env, std::move(fingerprint)).first;
    }
    if (!found->second) {
      spdlog::debug("step `{}`: not remembered (what the environment has installed is unknown)",
                    step.name);
      return std::nullopt;
    }
    in.programs.push_back("installed " + *found->second);
  }
  // A type checker or pylint reads every module the files import, whatever
  // it is given: the whole tree is its input.
  const bool whole_tree = !step.pass_files || step.reads_tree.value_or(reads_whole_tree(in.argv));
  if (step.pass_files) {
    for (const auto& f : files) {
      const auto found = objects_.find(f);
      if (found == objects_.end()) {
        spdlog::debug("step `{}`: not remembered ({} is not as staged)", step.name,
                      display_path(f));
        return std::nullopt;
      }
      in.files.push_back(found->second + " " + f);
    }
  }
  if (whole_tree) {
    if (!tree_) {
      auto entries = clean_tree_entries(root_);
      tree_ = entries ? std::move(*entries) : std::optional<std::string>();
      if (*tree_) {
        // Git-ignored Python files are in the tree a tool walks, too.
        auto ignored = ignored_paths(root_);
        auto files = ignored ? ignored_python_files(root_, *ignored)
                             : Result<std::vector<std::string>>(fail(ignored.error()));
        if (!files) {
          spdlog::debug("cannot read the ignored files: {}", files.error().render());
          tree_->reset();
        } else {
          for (const auto& f : *files) **tree_ += "\n" + f;
          *tree_ = content_hash(**tree_);
        }
      }
    }
    if (!*tree_) {
      spdlog::debug("step `{}`: not remembered (the work tree holds changes the index does not)",
                    step.name);
      return std::nullopt;
    }
    in.tree = **tree_;
  }
  // A project names its inputs from its own directory.
  std::vector<std::string> inputs = step.cache_inputs;
  if (!step.project.empty()) {
    for (auto& input : inputs) input = step.project + "/" + input;
  }
  auto extra = expand_inputs(root_, inputs);
  if (!extra) {
    spdlog::debug("step `{}`: not remembered (cache_inputs: {})", step.name,
                  extra.error().render());
    return std::nullopt;
  }
  // The tree covers every tracked file; what is not tracked, each directory
  // up from a file given may still hold.
  auto config = config_fingerprints(
      root_, whole_tree ? std::vector<std::string>{""} : config_directories(files), *extra);
  if (!config) {
    spdlog::debug("step `{}`: not remembered ({})", step.name, config.error().render());
    return std::nullopt;
  }
  in.config = std::move(*config);
  return cache_key(in);
}

bool StepMemory::answered(const Step& step, const CacheKey& key) const {
  if (!answering_) return false;
  if (cache_->contains(key.key)) {
    spdlog::debug("step `{}`: answered from memory", step.name);
    return true;
  }
  const CacheEntry* last = cache_->last_for(step.name);
  std::string reason = miss_reason(key, last);
  if (last && last->parts[1] != key.parts[1] && !installed_changes_.empty()) {
    reason += fmt::format(" ({})", fmt::join(installed_changes_, ", "));
  }
  spdlog::debug("step `{}`: runs: {}", step.name, reason);
  return false;
}

void StepMemory::remember(const Step& step, const CacheKey& key) {
  cache_->remember(step.name, key, now_unix_seconds());
}

void StepMemory::save() const {
  if (!enabled_) return;
  programs_.save();
  if (auto r = cache_->save(); !r) spdlog::debug("result cache: {}", r.error().render());
}

}  // namespace pondrik
