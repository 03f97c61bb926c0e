/*
 * Builds the step lists and settings of a run by laying TOML layers over the built-in defaults.
 * load_layers sends each document through apply_file, which reads it, parses it into a Layer and
 * hands that to apply_layer, where the entries are resolved into steps. Errors travel upward and
 * gain the file or layer as context, while unknown keys in a layer or step and unmatched skip
 * names become warnings. The order matters: pyproject.toml, then the overlay, then the settings
 * pushed down into the steps, and skipping last, when the lists are complete. Parsing moves
 * strings out of the document, so a parsed table is good for one reading.
 */
#include "config.hpp"

#include <algorithm>
#include <cstdlib>
#include <tuple>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "files.hpp"
#include "text.hpp"
#include "toml_reader.hpp"

namespace pondrik {
namespace {

// An entry that is neither a string nor a well-formed table, in the published
// wording.
constexpr std::string_view BAD_ENTRY = "data did not match any variant of untagged enum StepSpec";

// The position is where the node begins, so for a step table it points at the entry and not at the
// key inside it.
Error at(const toml::source_region& where, std::string_view what) {
  return Error{fmt::format("line {}, column {}: {}", where.begin.line, where.begin.column, what),
               {}};
}

// Each name carries its article so that it fits straight into "must be ..., not ...".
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

// An integer under `log` in pyproject.toml reads "`tool.pondrik.log` must be a string, not an
// integer" after the position.
Error wrong_type(const toml::node& node, std::string_view key, std::string_view expected) {
  return at(node.source(),
            fmt::format("`{}` must be {}, not {}", key, expected, type_name(node.type())));
}

// The overlay has no enclosing table and passes an empty prefix, so its keys appear bare: `log`
// instead of `tool.pondrik.log`.
std::string key_path(std::string_view prefix, std::string_view key) {
  return prefix.empty() ? std::string(key) : fmt::format("{}.{}", prefix, key);
}

// TOML integers are signed; a negative one is refused before the cast, which would turn it into a
// huge count.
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
    // The strings before the odd one have already been moved out by now, so a caller that gets
    // nothing must not read the array again.
    if (!s) return std::nullopt;
    out.push_back(std::move(s->get()));
  }
  return out;
}

// A value of the kind `value`, moved out of the document (which is ours);
// nothing when the node holds another kind.
using KeyData = std::variant<std::string, bool, std::uint64_t, std::vector<std::string>>;
std::optional<KeyData> key_data(toml::node& node, KeyValue value) {
  switch (value) {
    case KeyValue::Text:
      if (auto* s = node.as_string()) return KeyData(std::move(s->get()));
      return std::nullopt;
    case KeyValue::Flag:
      if (auto* b = node.as_boolean()) return KeyData(b->get());
      return std::nullopt;
    case KeyValue::Count:
      // A negative number counts as the wrong kind, just as a string would.
      if (auto n = non_negative(node)) return KeyData(*n);
      return std::nullopt;
    case KeyValue::Texts:
      if (auto list = string_array(node)) return KeyData(std::move(*list));
      return std::nullopt;
  }
  return std::nullopt;
}

// `data` must hold the alternative that the case for `key` takes out, because std::get throws on
// any other. step_spec keeps to this by taking both the key and the kind of value from one rule. A
// new key needs a case here whose type matches its rule.
void set_key(StepTable& out, StepKey key, KeyData&& data) {
  const auto text = [&] { return std::get<std::string>(std::move(data)); };
  const auto texts = [&] { return std::get<std::vector<std::string>>(std::move(data)); };
  switch (key) {
    case StepKey::Cmd:
      out.cmd = text();
      return;
    case StepKey::Name:
      out.name = text();
      return;
    case StepKey::PassFiles:
      out.pass_files = std::get<bool>(data);
      return;
    case StepKey::TimeoutS:
      out.timeout_s = std::get<std::uint64_t>(data);
      return;
    case StepKey::MaxOutputLines:
      out.max_output_lines = std::get<std::uint64_t>(data);
      return;
    case StepKey::Files:
      out.files = texts();
      return;
    case StepKey::Types:
      out.types = texts();
      return;
    case StepKey::Exclude:
      out.exclude = texts();
      return;
    case StepKey::ExcludeTypes:
      out.exclude_types = texts();
      return;
    case StepKey::Stages:
      out.stages = texts();
      return;
    case StepKey::Builtin:
      out.builtin = text();
      return;
    case StepKey::Args:
      out.args = texts();
      return;
    case StepKey::Pattern:
      out.pattern = text();
      return;
    case StepKey::Cache:
      out.cache = std::get<bool>(data);
      return;
    case StepKey::CacheInputs:
      out.cache_inputs = texts();
      return;
    case StepKey::Reads:
      // Two words are possible here, "tree" for true and "files" for false; step_spec has already
      // refused the rest.
      out.reads_tree = text() == "tree";
      return;
    case StepKey::Warm:
      out.warm = std::get<bool>(data);
      return;
  }
}

// One entry: a command line, or a table read key by key through the table of
// step keys. A key no row names is reported in `warnings` and otherwise
// ignored, as readers of older versions ignore keys added since.
std::optional<StepSpec> step_spec(toml::node& node, std::string_view where,
                                  std::vector<std::string>& warnings) {
  if (auto* s = node.as_string()) return StepSpec(std::move(s->get()));
  auto* t = node.as_table();
  if (!t) return std::nullopt;
  StepTable out;
  bool has_cmd = false;
  for (auto& [name, value] : *t) {
    const StepKeyRule* rule = find_step_key(name.str());
    if (!rule) {
      warnings.push_back(unknown_step_key(name.str(), where));
      continue;
    }
    auto data = key_data(value, rule->value);
    // One value of the wrong kind spoils the whole entry; the caller then reports BAD_ENTRY at the
    // entry's position.
    if (!data) return std::nullopt;
    // Checked before set_key, which compares with "tree" alone and would quietly take a misspelled
    // word for "files".
    if (rule->key == StepKey::Reads) {
      const auto& word = std::get<std::string>(*data);
      if (word != "tree" && word != "files") return std::nullopt;
    }
    // Notes that the key was present, whatever its value, so an empty `cmd` still counts as given
    // in the test below.
    has_cmd = has_cmd || rule->key == StepKey::Cmd;
    set_key(out, rule->key, std::move(*data));
  }
  // A step runs a program or a built-in, exactly one of them.
  if (has_cmd == out.builtin.has_value()) return std::nullopt;
  return StepSpec(std::move(out));
}

// An absent key leaves `into` unset, which apply_layer takes as "keep the list". An empty array
// does set it, so `fix = []` is a replacement list with no entries.
Result<void> read_specs(toml::table& table, std::string_view prefix, std::string_view key,
                        std::optional<std::vector<StepSpec>>& into,
                        std::vector<std::string>& warnings) {
  auto* node = table.get(key);
  if (!node) return {};
  auto* array = node->as_array();
  if (!array) return fail(wrong_type(*node, key_path(prefix, key), "an array"));
  std::vector<StepSpec> entries;
  entries.reserve(array->size());
  for (auto& node_entry : *array) {
    // The number of entries kept so far is also the index of this one, since a bad entry ends the
    // loop: the third entry under `check` is `check[2]`.
    const std::string where = fmt::format("{}[{}]", key, entries.size());
    auto entry = step_spec(node_entry, where, warnings);
    if (!entry) return fail(at(node_entry.source(), BAD_ENTRY));
    entries.push_back(std::move(*entry));
  }
  // Assigned only once every entry has been read, so a failure leaves `into` as it was.
  into = std::move(entries);
  return {};
}

// Keys are looked up in a fixed order, not in document order, so with several mistakes in a table
// the one reported need not be the first in the file. The prefix is used for messages alone.
Result<Layer> read_layer(toml::table& table, std::string_view prefix) {
  Layer layer;
  for (auto [key, field] : {std::pair{"fix", &layer.fix}, std::pair{"check", &layer.check},
                            std::pair{"extend_fix", &layer.extend_fix},
                            std::pair{"extend_check", &layer.extend_check}}) {
    if (auto r = read_specs(table, prefix, key, *field, layer.warnings); !r) {
      return fail(std::move(r.error()));
    }
  }
  if (auto* node = table.get("log")) {
    auto* s = node->as_string();
    if (!s) return fail(wrong_type(*node, key_path(prefix, "log"), "a string"));
    layer.log = std::move(s->get());
  }
  for (auto [key, field] :
       {std::pair{"cache", &layer.cache}, std::pair{"fail_fast", &layer.fail_fast},
        std::pair{"warm", &layer.warm}}) {
    if (auto* node = table.get(key)) {
      auto* b = node->as_boolean();
      if (!b) return fail(wrong_type(*node, key_path(prefix, key), "a boolean"));
      *field = b->get();
    }
  }
  // Must name every key this function reads; one left out would take effect and still be warned of
  // as unknown.
  static constexpr std::string_view KNOWN[] = {
      "fix", "check", "extend_fix", "extend_check", "log", "cache", "exclude", "fail_fast", "warm"};
  // Some values have been moved out by now, but this loop reads just the key names.
  for (const auto& [name, node] : table) {
    if (std::find(std::begin(KNOWN), std::end(KNOWN), name.str()) == std::end(KNOWN)) {
      layer.warnings.push_back(fmt::format("unknown key `{}` in `{}`", name.str(),
                                           prefix.empty() ? "hooks.local.toml" : prefix));
    }
  }
  if (auto* node = table.get("exclude")) {
    const std::string key = key_path(prefix, "exclude");
    auto* array = node->as_array();
    if (!array) return fail(wrong_type(*node, key, "an array of strings"));
    // string_array would only say that something is wrong. Looking at the items first gives the
    // error the position and type of the offending one, and means the call below always gets a
    // list of strings.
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

// Lets callers avoid building the joined names when debug messages are off.
bool debug_enabled() {
  return spdlog::default_logger_raw()->should_log(spdlog::level::debug);
}

// Quotes each name, so two steps come out as "a", "b" and a name with a comma or space in it stays
// readable.
std::string step_names(const std::vector<Step>& steps) {
  if (steps.empty()) return "(none)";
  std::string out;
  for (const auto& step : steps) {
    if (!out.empty()) out += ", ";
    out += fmt::format("\"{}\"", step.name);
  }
  return out;
}

// The names are logged only when the entries resolve; an error goes back untouched for apply_file
// to add its context.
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
  // The result has three outcomes: an error, success without a file, and success with text. The
  // second is normal and leaves the configuration as the earlier layers made it.
  auto text = read_optional(path);
  if (!text) return fail(std::move(text.error()));
  if (!*text) {
    spdlog::debug("{} does not exist", display_path(path));
    return {};
  }
  spdlog::debug("read {}", display_path(path));
  // `parse` answers on two levels as well: the outer failure is a syntax or type error, while an
  // empty optional inside a success means the document has no table for us.
  auto layer = parse(**text);
  if (!layer) {
    return fail(
        std::move(layer.error()).context(fmt::format("cannot parse {}", display_path(path))));
  }
  // Only the pyproject.toml parser can give an empty optional; the overlay is a layer even when
  // the file is blank.
  if (!*layer) {
    spdlog::debug("{} has no [tool.pondrik] table", display_path(path));
    return {};
  }
  spdlog::debug("applying {}", label);
  // A failure here can leave `config` partly changed, for instance with `fix` replaced and `check`
  // not. load_layers returns the error and drops that configuration.
  if (auto r = apply_layer(config, **layer); !r) {
    return fail(std::move(r.error()).context(std::string(label)));
  }
  return {};
}

}  // namespace

// A missing `tool` or `tool.pondrik` is no error; the matching optional just stays empty. A key of
// that name that is not a table is one, so `tool = 1` fails with its position.
Result<PyProject> parse_pyproject(std::string_view text) {
  auto doc = parse_toml(text);
  if (!doc) return fail(std::move(doc.error()));
  PyProject project;
  auto* tool_node = doc->get("tool");
  if (!tool_node) return project;
  auto* tool = tool_node->as_table();
  if (!tool) return fail(wrong_type(*tool_node, "tool", "a table"));
  // Set before looking for our table, so that a filled `tool` tells a document with a [tool] table
  // from one without.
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

// The whole document serves as the layer, so `fix` and the other keys stand at its top level.
Result<Layer> parse_overlay(std::string_view text) {
  auto doc = parse_toml(text);
  if (!doc) return fail(std::move(doc.error()));
  return read_layer(*doc, "");
}

// Replacing comes before extending, so a layer may do both: `fix = ["a"]` with `extend_fix =
// ["b"]` gives a, b, whereas `extend_fix` alone adds b to what the earlier layers left. Each list
// is resolved in full before it is stored, so a bad entry does not leave half of its list behind.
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
  // Patterns add up over the layers; no later layer can remove one.
  if (layer.exclude) {
    config.exclude.insert(config.exclude.end(), layer.exclude->begin(), layer.exclude->end());
  }
  // For these three the last layer that sets a value wins: `cache = true` in the overlay undoes
  // `cache = false` in pyproject.toml, and a layer without the key changes nothing.
  if (layer.cache) config.cache = *layer.cache;
  if (layer.fail_fast) config.fail_fast = *layer.fail_fast;
  if (layer.warm) config.warm = *layer.warm;
  config.warnings.insert(config.warnings.end(), layer.warnings.begin(), layer.warnings.end());
  return {};
}

Result<std::optional<std::string>> read_optional(const std::string& path) {
  const std::string context = fmt::format("cannot read {}", display_path(path));
  auto text = read_file(path, MAX_CONFIG_FILE_BYTES);
  if (!text) return fail(std::move(text.error()).context(context));
  // The empty optional of a missing file skips this test and is returned as it is. Both parsers
  // get their text through here and so see valid UTF-8.
  if (*text && !is_valid_utf8(**text)) return fail(Error{context, {"the file is not valid UTF-8"}});
  return text;
}

Result<Config> load_layers(const std::string& root, const std::string& git_common_dir,
                           const std::string& project) {
  // The values fill the members in declaration order: fix, check, log, exclude, cache. Those after
  // `cache` take their defaults, so a member inserted before it in Config would shift the meaning
  // here.
  Config config{builtin_steps(BUILTIN_FIX), builtin_steps(BUILTIN_CHECK), std::nullopt, {}, true};

  // Relative to `root`: an empty project reads `pyproject.toml`, and project `api` reads
  // `api/pyproject.toml`. The error label uses the same path.
  const std::string file = project.empty() ? "pyproject.toml" : project + "/pyproject.toml";
  auto own = apply_file(config, join_path(root, file), fmt::format("[tool.pondrik] in {}", file),
                        [](std::string_view text) -> Result<std::optional<Layer>> {
                          auto doc = parse_pyproject(text);
                          if (!doc) return fail(std::move(doc.error()));
                          if (!doc->tool || !doc->tool->pondrik) return std::optional<Layer>();
                          return std::move(doc->tool->pondrik);
                        });
  if (!own) return fail(std::move(own.error()));

  // Applied second, so the personal file has the last word over the project's. The path does not
  // depend on `project`, which gives every project the same overlay.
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

  // Works in one direction: false switches off every step, while true leaves each step's own
  // `cache` alone.
  if (!config.cache) {
    for (auto* list : {&config.fix, &config.check}) {
      for (Step& step : *list) step.cache = false;
    }
  }
  for (auto* list : {&config.fix, &config.check}) {
    for (Step& step : *list) {
      step.project = project;
      // A step's own value, even false, is kept. When no layer set `warm` either, the step's stays
      // unset.
      if (!step.warm) step.warm = config.warm;
    }
  }
  return config;
}

// Works in two passes. The first gathers the names from all configurations, since a name found in
// any of them is known, and the second removes steps. `labels` runs parallel to `configs` and may
// be shorter; a configuration without a label answers to plain step names alone.
void apply_skip(std::span<Config* const> configs, std::span<const std::string> labels,
                std::string_view skip) {
  if (skip.empty()) return;
  // A name is a step's own, or `label: name` for one project's step alone.
  const auto names_of = [&](std::size_t i, const Step& step) {
    // The plain name goes first and the labelled one last, so names.back() below is the more
    // specific of the two for the warning.
    std::vector<std::string> names{step.name};
    if (i < labels.size() && !labels[i].empty()) {
      names.push_back(fmt::format("{}: {}", labels[i], step.name));
    }
    return names;
  };
  std::size_t before = 0;
  // Which names matched a step, and which matched none: a typo there would
  // otherwise let a step run that the user meant to skip, without a word.
  std::vector<std::string> all, shown;
  for (std::size_t i = 0; i < configs.size(); ++i) {
    for (const auto* list : {&configs[i]->fix, &configs[i]->check}) {
      before += list->size();
      for (const Step& step : *list) {
        auto names = names_of(i, step);
        shown.push_back(names.back());
        all.insert(all.end(), names.begin(), names.end());
      }
    }
  }
  std::vector<std::string> unknown, skipped;
  std::vector<std::string_view> wanted;
  // Text that is not valid UTF-8 names nothing: no step is dropped and `skipped` ends up empty.
  if (is_valid_utf8(skip)) {
    for (const std::string_view piece : split(skip, ',')) {
      const std::string name(trim_white_space(piece));
      // Stray commas do no harm: "a,,b," names a and b.
      if (name.empty()) continue;
      // These are views into `skip`, which has to stay alive until the removal below is done.
      wanted.push_back(trim_white_space(piece));
      if (std::find(all.begin(), all.end(), name) == all.end()) {
        unknown.push_back(name);
      } else if (std::find(skipped.begin(), skipped.end(), name) == skipped.end()) {
        // Kept as the user typed it, once, in order of first mention, so "a,b,a" records a, b.
        skipped.push_back(name);
      }
    }
  }
  if (!unknown.empty()) {
    // front() needs at least one configuration, so `configs` must not be empty when `skip` names
    // anything. The warning goes to one configuration so that the user reads it once.
    configs.front()->warnings.push_back(fmt::format(
        "PONDRIK_SKIP names no step: {}; the steps are: {}", fmt::join(unknown, ", "),
        shown.empty() ? std::string("none") : fmt::format("{}", fmt::join(shown, ", "))));
  }
  std::size_t after = 0;
  for (std::size_t i = 0; i < configs.size(); ++i) {
    // Each configuration gets the full list, including names that matched only in another one.
    configs[i]->skipped = skipped;
    for (auto* list : {&configs[i]->fix, &configs[i]->check}) {
      // One matching name is enough: "lint" drops that step from every configuration, "api: lint"
      // only from the one labelled `api`. Unknown names are in `wanted` too but match no step.
      std::erase_if(*list, [&](const Step& step) {
        const auto names = names_of(i, step);
        return std::any_of(names.begin(), names.end(), [&](const std::string& n) {
          return std::find(wanted.begin(), wanted.end(), n) != wanted.end();
        });
      });
      after += list->size();
    }
  }
  spdlog::debug("PONDRIK_SKIP removed {} step(s)", before - after);
}

// For the top project alone. There are no labels, so PONDRIK_SKIP matches plain step names here.
Result<Config> load_config(const std::string& root, const std::string& git_common_dir) {
  auto config = load_layers(root, git_common_dir, "");
  if (!config) return config;
  const char* skip = std::getenv("PONDRIK_SKIP");
  // A variable set to the empty string is treated like one that is not set.
  if (skip && *skip) {
    // apply_skip takes a span of pointers, so the single pointer needs a variable whose address
    // can be taken.
    Config* one = &*config;
    apply_skip(std::span<Config* const>(&one, 1), {}, skip);
  }
  // Logged after skipping, so these are the lists as they will be run.
  if (debug_enabled()) {
    spdlog::debug("fix steps: {}", step_names(config->fix));
    spdlog::debug("check steps: {}", step_names(config->check));
    spdlog::debug("log: {}", config->log ? fmt::format("\"{}\"", *config->log) : "(default)");
  }
  return config;
}

}  // namespace pondrik
