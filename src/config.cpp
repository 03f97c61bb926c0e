#include "config.hpp"

#include <cstdlib>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "files.hpp"
#include "text.hpp"
#include "toml_reader.hpp"

namespace pondrik {
namespace {

// An entry that is neither a string nor a well-formed table, in the published
// wording.
constexpr std::string_view BAD_ENTRY = "data did not match any variant of untagged enum StepSpec";

Error at(const toml::source_region& where, std::string_view what) {
  return Error{fmt::format("line {}, column {}: {}", where.begin.line, where.begin.column, what),
               {}};
}

std::string_view type_name(toml::node_type type) {
  switch (type) {
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a float";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::date:
      return "a date";
    case toml::node_type::time:
      return "a time";
    case toml::node_type::date_time:
      return "a date-time";
    case toml::node_type::none:
      break;
  }
  return "nothing";
}

Error wrong_type(const toml::node& node, std::string_view key, std::string_view expected) {
  return at(node.source(),
            fmt::format("`{}` must be {}, not {}", key, expected, type_name(node.type())));
}

std::string key_path(std::string_view prefix, std::string_view key) {
  return prefix.empty() ? std::string(key) : fmt::format("{}.{}", prefix, key);
}

std::optional<std::uint64_t> non_negative(const toml::node& node) {
  const auto* v = node.as_integer();
  if (!v || v->get() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v->get());
}

// An array of strings, moved out of the document; nothing when `node` is not one.
std::optional<std::vector<std::string>> string_array(toml::node& node) {
  auto* array = node.as_array();
  if (!array) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(array->size());
  for (auto& item : *array) {
    auto* s = item.as_string();
    if (!s) return std::nullopt;
    out.push_back(std::move(s->get()));
  }
  return out;
}

// The parsed document is ours, so strings are moved out of it, not copied.
std::optional<StepSpec> step_spec(toml::node& node) {
  if (auto* s = node.as_string()) return StepSpec(std::move(s->get()));
  auto* t = node.as_table();
  if (!t) return std::nullopt;
  StepTable out;
  auto* cmd = t->get_as<std::string>("cmd");
  if (!cmd) return std::nullopt;
  out.cmd = std::move(cmd->get());
  if (auto* n = t->get("name")) {
    auto* s = n->as_string();
    if (!s) return std::nullopt;
    out.name = std::move(s->get());
  }
  if (auto* n = t->get("pass_files")) {
    auto* b = n->as_boolean();
    if (!b) return std::nullopt;
    out.pass_files = b->get();
  }
  for (auto [key, field] : {std::pair{"timeout_s", &out.timeout_s},
                            std::pair{"max_output_lines", &out.max_output_lines}}) {
    if (auto* n = t->get(key)) {
      *field = non_negative(*n);
      if (!*field) return std::nullopt;
    }
  }
  if (auto* n = t->get("exclude")) {
    auto patterns = string_array(*n);
    if (!patterns) return std::nullopt;
    out.exclude = std::move(*patterns);
  }
  if (auto* n = t->get("cache")) {
    auto* b = n->as_boolean();
    if (!b) return std::nullopt;
    out.cache = b->get();
  }
  if (auto* n = t->get("cache_inputs")) {
    auto paths = string_array(*n);
    if (!paths) return std::nullopt;
    out.cache_inputs = std::move(*paths);
  }
  if (auto* n = t->get("reads")) {
    auto* s = n->as_string();
    if (!s || (s->get() != "tree" && s->get() != "files")) return std::nullopt;
    out.reads_tree = s->get() == "tree";
  }
  return StepSpec(std::move(out));
}

Result<void> read_specs(toml::table& table, std::string_view prefix, std::string_view key,
                        std::optional<std::vector<StepSpec>>& into) {
  auto* node = table.get(key);
  if (!node) return {};
  auto* array = node->as_array();
  if (!array) return fail(wrong_type(*node, key_path(prefix, key), "an array"));
  std::vector<StepSpec> entries;
  entries.reserve(array->size());
  for (auto& node_entry : *array) {
    auto entry = step_spec(node_entry);
    if (!entry) return fail(at(node_entry.source(), BAD_ENTRY));
    entries.push_back(std::move(*entry));
  }
  into = std::move(entries);
  return {};
}

Result<Layer> read_layer(toml::table& table, std::string_view prefix) {
  Layer layer;
  for (auto [key, field] : {std::pair{"fix", &layer.fix}, std::pair{"check", &layer.check},
                            std::pair{"extend_fix", &layer.extend_fix},
                            std::pair{"extend_check", &layer.extend_check}}) {
    if (auto r = read_specs(table, prefix, key, *field); !r) return fail(std::move(r.error()));
  }
  if (auto* node = table.get("log")) {
    auto* s = node->as_string();
    if (!s) return fail(wrong_type(*node, key_path(prefix, "log"), "a string"));
    layer.log = std::move(s->get());
  }
  if (auto* node = table.get("cache")) {
    auto* b = node->as_boolean();
    if (!b) return fail(wrong_type(*node, key_path(prefix, "cache"), "a boolean"));
    layer.cache = b->get();
  }
  if (auto* node = table.get("exclude")) {
    const std::string key = key_path(prefix, "exclude");
    auto* array = node->as_array();
    if (!array) return fail(wrong_type(*node, key, "an array of strings"));
    for (auto& item : *array) {
      if (!item.is_string()) {
        return fail(at(item.source(), fmt::format("`{}` entries must be strings, not {}", key,
                                                  type_name(item.type()))));
      }
    }
    layer.exclude = string_array(*node);
  }
  return layer;
}

bool debug_enabled() {
  return spdlog::default_logger_raw()->should_log(spdlog::level::debug);
}

std::string step_names(const std::vector<Step>& steps) {
  if (steps.empty()) return "(none)";
  std::string out;
  for (const auto& step : steps) {
    if (!out.empty()) out += ", ";
    out += fmt::format("\"{}\"", step.name);
  }
  return out;
}

Result<std::vector<Step>> resolve_logged(const std::vector<StepSpec>& specs,
                                         std::string_view what) {
  auto steps = resolve_steps(specs);
  if (steps && debug_enabled()) spdlog::debug("{}: {}", what, step_names(*steps));
  return steps;
}

// Reads and parses one file, then applies its layer with `label` as the
// context of a resolution error. Nothing happens when the file is missing.
template <class Parse>
Result<void> apply_file(Config& config, const std::string& path, std::string_view label,
                        Parse parse) {
  auto text = read_optional(path);
  if (!text) return fail(std::move(text.error()));
  if (!*text) {
    spdlog::debug("{} does not exist", display_path(path));
    return {};
  }
  spdlog::debug("read {}", display_path(path));
  auto layer = parse(**text);
  if (!layer) {
    return fail(
        std::move(layer.error()).context(fmt::format("cannot parse {}", display_path(path))));
  }
  if (!*layer) {
    spdlog::debug("{} has no [tool.pondrik] table", display_path(path));
    return {};
  }
  spdlog::debug("applying {}", label);
  if (auto r = apply_layer(config, **layer); !r) {
    return fail(std::move(r.error()).context(std::string(label)));
  }
  return {};
}

}  // namespace

Result<PyProject> parse_pyproject(std::string_view text) {
  auto doc = parse_toml(text);
  if (!doc) return fail(std::move(doc.error()));
  PyProject project;
  auto* tool_node = doc->get("tool");
  if (!tool_node) return project;
  auto* tool = tool_node->as_table();
  if (!tool) return fail(wrong_type(*tool_node, "tool", "a table"));
  project.tool.emplace();
  auto* pondrik_node = tool->get("pondrik");
  if (!pondrik_node) return project;
  auto* pondrik = pondrik_node->as_table();
  if (!pondrik) return fail(wrong_type(*pondrik_node, "tool.pondrik", "a table"));
  auto layer = read_layer(*pondrik, "tool.pondrik");
  if (!layer) return fail(std::move(layer.error()));
  project.tool->pondrik = std::move(*layer);
  return project;
}

Result<Layer> parse_overlay(std::string_view text) {
  auto doc = parse_toml(text);
  if (!doc) return fail(std::move(doc.error()));
  return read_layer(*doc, "");
}

Result<void> apply_layer(Config& config, const Layer& layer) {
  if (layer.fix) {
    auto steps = resolve_logged(*layer.fix, "fix replaced by");
    if (!steps) return fail(std::move(steps.error()));
    config.fix = std::move(*steps);
  }
  if (layer.check) {
    auto steps = resolve_logged(*layer.check, "check replaced by");
    if (!steps) return fail(std::move(steps.error()));
    config.check = std::move(*steps);
  }
  for (auto [specs, list, what] :
       {std::tuple{&layer.extend_fix, &config.fix, "fix extended by"},
        std::tuple{&layer.extend_check, &config.check, "check extended by"}}) {
    if (!*specs) continue;
    auto steps = resolve_logged(**specs, what);
    if (!steps) return fail(std::move(steps.error()));
    list->insert(list->end(), std::make_move_iterator(steps->begin()),
                 std::make_move_iterator(steps->end()));
  }
  if (layer.log) {
    spdlog::debug("log set to \"{}\"", *layer.log);
    config.log = *layer.log;
  }
  if (layer.exclude) {
    config.exclude.insert(config.exclude.end(), layer.exclude->begin(), layer.exclude->end());
  }
  if (layer.cache) config.cache = *layer.cache;
  return {};
}

Result<std::optional<std::string>> read_optional(const std::string& path) {
  const std::string context = fmt::format("cannot read {}", display_path(path));
  auto text = read_file(path, MAX_CONFIG_FILE_BYTES);
  if (!text) return fail(std::move(text.error()).context(context));
  if (*text && !is_valid_utf8(**text)) return fail(Error{context, {"the file is not valid UTF-8"}});
  return text;
}

Result<Config> load_config(const std::string& root, const std::string& git_common_dir) {
  Config config{builtin_steps(BUILTIN_FIX), builtin_steps(BUILTIN_CHECK), std::nullopt, {}, true};

  auto project =
      apply_file(config, join_path(root, "pyproject.toml"), "[tool.pondrik] in pyproject.toml",
                 [](std::string_view text) -> Result<std::optional<Layer>> {
                   auto doc = parse_pyproject(text);
                   if (!doc) return fail(std::move(doc.error()));
                   if (!doc->tool || !doc->tool->pondrik) return std::optional<Layer>();
                   return std::move(doc->tool->pondrik);
                 });
  if (!project) return fail(std::move(project.error()));

  auto overlay =
      apply_file(config, join_path(git_common_dir, "hooks.local.toml"), ".git/hooks.local.toml",
                 [](std::string_view text) -> Result<std::optional<Layer>> {
                   auto layer = parse_overlay(text);
                   if (!layer) return fail(std::move(layer.error()));
                   return std::optional<Layer>(std::move(*layer));
                 });
  if (!overlay) return fail(std::move(overlay.error()));

  // Top-level patterns hold for every step, whichever file listed it.
  if (!config.exclude.empty()) {
    for (auto* list : {&config.fix, &config.check}) {
      for (Step& step : *list) {
        step.exclude.insert(step.exclude.end(), config.exclude.begin(), config.exclude.end());
      }
    }
  }

  if (!config.cache) {
    for (auto* list : {&config.fix, &config.check}) {
      for (Step& step : *list) step.cache = false;
    }
  }

  const char* skip = std::getenv("PONDRIK_SKIP");
  if (skip && *skip) {
    const std::size_t before = config.fix.size() + config.check.size();
    config.fix = skip_steps(std::move(config.fix), skip);
    config.check = skip_steps(std::move(config.check), skip);
    spdlog::debug("PONDRIK_SKIP removed {} step(s)",
                  before - config.fix.size() - config.check.size());
  }
  if (debug_enabled()) {
    spdlog::debug("fix steps: {}", step_names(config.fix));
    spdlog::debug("check steps: {}", step_names(config.check));
    spdlog::debug("log: {}", config.log ? fmt::format("\"{}\"", *config.log) : "(default)");
  }
  return config;
}

}  // namespace pondrik
