#include "machine_report.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "clock.hpp"
#include "report.hpp"
#include "text.hpp"

namespace pondrik {
namespace {

using json = nlohmann::ordered_json;
using Ending = StepOutcome::Ending;

// Paths need not be UTF-8; the documents must be.
std::string dump(const json& document) {
  return document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

json finding_json(const Finding& f) {
  json j;
  j["path"] = display_path(f.path);
  j["line"] = f.line == 0 ? json(nullptr) : json(f.line);
  j["column"] = f.column == 0 ? json(nullptr) : json(f.column);
  j["level"] = level_name(f.level);
  j["code"] = f.code.empty() ? json(nullptr) : json(f.code);
  j["message"] = f.message;
  return j;
}

json paths_json(const std::vector<std::string>& paths) {
  json list = json::array();
  for (const auto& p : paths) list.push_back(display_path(p));
  return list;
}

// A path as a URI reference relative to the top, or a file URI for one outside
// it: every byte but the unreserved ones and `/` percent-encoded, so that a
// colon in a name cannot read as a scheme.
std::string uri_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || c == '/') {
      out += ch;
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// GitHub's escaping of a workflow command's message, and of a property value,
// which ends at a comma and whose command ends at `::`.
std::string command_data(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '%') {
      out += "%25";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out;
}
std::string command_property(std::string_view text) {
  std::string out;
  for (const char c : command_data(text)) {
    if (c == ':') {
      out += "%3A";
    } else if (c == ',') {
      out += "%2C";
    } else {
      out += c;
    }
  }
  return out;
}

// A Markdown table cell: one line, pipes escaped.
std::string cell(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '|') {
      out += "\\|";
    } else if (c == '\n' || c == '\r') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

bool shown(const StepReport& step) {
  return step.ending == StepEnding::Failed || step.ending == StepEnding::TimedOut ||
         step.ending == StepEnding::CouldNotStart;
}

}  // namespace

std::string_view ending_name(StepEnding ending) {
  switch (ending) {
    case StepEnding::Passed:
      return "passed";
    case StepEnding::Failed:
      return "failed";
    case StepEnding::TimedOut:
      return "timed out";
    case StepEnding::CouldNotStart:
      return "could not start";
    case StepEnding::Cached:
      return "cached";
    case StepEnding::Skipped:
      return "skipped";
  }
  return "failed";
}

StepEnding ending_of(const StepOutcome& o) {
  if (o.cached) return StepEnding::Cached;
  switch (o.ending) {
    case Ending::TimedOut:
      return StepEnding::TimedOut;
    case Ending::CouldNotStart:
      return StepEnding::CouldNotStart;
    case Ending::Lost:
      return StepEnding::Failed;
    case Ending::Exited:
      break;
  }
  return succeeded(o) ? StepEnding::Passed : StepEnding::Failed;
}

std::vector<StepReport> step_reports(const std::vector<StepOutcome>& outcomes,
                                     const std::vector<std::string>& configured,
                                     const std::vector<std::string>& skipped, std::string_view root,
                                     const std::map<std::string, std::string>& outside_venv) {
  std::vector<StepReport> steps;
  steps.reserve(outcomes.size() + skipped.size());
  for (const auto& o : outcomes) {
    StepReport s;
    s.name = o.name;
    s.phase = o.phase;
    s.project = o.project;
    s.ending = ending_of(o);
    s.blocking = is_failing(o);
    s.time_ms = whole_millis(o.elapsed);
    if (!o.cached && o.ending == Ending::Exited) s.exit = o.exit;
    s.files_given = o.given;
    s.files_rewritten = o.rewrote;
    s.output = o.output;
    if (shown(s)) {
      const FindingContext context{o.project, &o.given, root};
      s.findings = parse_findings(o.output, context, &s.finding_lines);
    }
    if (const auto found = outside_venv.find(o.name); found != outside_venv.end() && !o.cached) {
      s.outside_venv = found->second;
    }
    steps.push_back(std::move(s));
  }
  const auto add_skipped = [&](const std::string& name) {
    const bool known = std::any_of(steps.begin(), steps.end(),
                                   [&](const StepReport& s) { return s.name == name; });
    if (known) return;
    StepReport s;
    s.name = name;
    steps.push_back(std::move(s));
  };
  for (const auto& name : configured) add_skipped(name);
  for (const auto& name : skipped) add_skipped(name);
  return steps;
}

std::string json_report(const RunReport& run) {
  json doc;
  doc["pondrik"] = PONDRIK_VERSION;
  doc["kind"] = run.kind;
  doc["exit_status"] = run.exit_status;
  doc["verdict"] = run.verdict.empty() ? json(nullptr) : json(run.verdict);
  doc["files"] = run.files;
  doc["time_ms"] = run.time_ms;
  json steps = json::array();
  for (const auto& s : run.steps) {
    json j;
    j["name"] = s.name;
    j["phase"] = s.ending == StepEnding::Skipped ? json(nullptr) : json(phase_name(s.phase));
    j["project"] = s.project.empty() ? "." : s.project;
    j["ending"] = ending_name(s.ending);
    j["blocking"] = s.blocking;
    j["time_ms"] = s.time_ms;
    j["exit"] = s.exit ? json(*s.exit) : json(nullptr);
    j["files_given"] = paths_json(s.files_given);
    j["files_rewritten"] = paths_json(s.files_rewritten);
    json findings = json::array();
    for (const auto& f : s.findings) findings.push_back(finding_json(f));
    j["findings"] = std::move(findings);
    j["output"] = std::string(utf8_head(s.output, JSON_OUTPUT_BYTES));
    j["output_bytes"] = s.output.size();
    j["outside_venv"] = s.outside_venv.empty() ? json(nullptr) : json(s.outside_venv);
    steps.push_back(std::move(j));
  }
  doc["steps"] = std::move(steps);
  json diffs = json::array();
  for (const auto& d : run.diffs) {
    json j;
    j["fixers"] = d.fixers;
    j["files"] = paths_json(d.files);
    j["diff"] = d.diff;
    diffs.push_back(std::move(j));
  }
  doc["diffs"] = std::move(diffs);
  doc["report"] = run.report;
  return dump(doc);
}

std::string sarif_report(const RunReport& run, std::string_view root) {
  json runs = json::array();
  for (const auto& s : run.steps) {
    if (s.ending == StepEnding::Skipped || s.ending == StepEnding::Cached) continue;
    json rules = json::array();
    std::vector<std::string> seen;
    json results = json::array();
    for (const auto& f : s.findings) {
      json result;
      if (!f.code.empty()) {
        result["ruleId"] = f.code;
        if (std::find(seen.begin(), seen.end(), f.code) == seen.end()) {
          seen.push_back(f.code);
          rules.push_back(json{{"id", f.code}});
        }
      }
      result["level"] = level_name(f.level);
      result["message"] = json{{"text", f.message}};
      json artifact;
      if (f.path.starts_with('/')) {
        artifact["uri"] = "file://" + uri_path(f.path);
      } else {
        artifact["uri"] = uri_path(f.path);
        artifact["uriBaseId"] = "%SRCROOT%";
      }
      json physical{{"artifactLocation", std::move(artifact)}};
      if (f.line > 0) {
        json region{{"startLine", f.line}};
        if (f.column > 0) region["startColumn"] = f.column;
        physical["region"] = std::move(region);
      }
      result["locations"] = json::array({json{{"physicalLocation", std::move(physical)}}});
      results.push_back(std::move(result));
    }
    json driver{{"name", s.name}};
    if (!rules.empty()) driver["rules"] = std::move(rules);
    json invocation{{"executionSuccessful",
                     s.ending != StepEnding::TimedOut && s.ending != StepEnding::CouldNotStart}};
    if (s.exit) invocation["exitCode"] = *s.exit;
    json one{{"tool", json{{"driver", std::move(driver)}}},
             {"invocations", json::array({std::move(invocation)})},
             {"originalUriBaseIds",
              json{{"%SRCROOT%", json{{"uri", "file://" + uri_path(root) + "/"}}}}},
             {"results", std::move(results)}};
    if (!s.project.empty()) {
      one["properties"] = json{{"project", s.project}};
    }
    runs.push_back(std::move(one));
  }
  json doc{{"$schema",
            "https://docs.oasis-open.org/sarif/sarif/v2.1.0/errata01/os/schemas/"
            "sarif-schema-2.1.0.json"},
           {"version", "2.1.0"},
           {"runs", std::move(runs)}};
  return dump(doc);
}

std::string github_command(const Finding& f, std::string_view step) {
  const std::string_view kind = f.level == Finding::Level::Note      ? "notice"
                                : f.level == Finding::Level::Warning ? "warning"
                                                                     : "error";
  std::string props = "file=" + command_property(display_path(f.path));
  if (f.line > 0) props += fmt::format(",line={}", f.line);
  if (f.column > 0) props += fmt::format(",col={}", f.column);
  props += ",title=" + command_property(step);
  return fmt::format("::{} {}::{}\n", kind, props, command_data(f.message));
}

std::string github_commands(const RunReport& run) {
  std::string out;
  for (const auto& s : run.steps) {
    if (!shown(s)) continue;
    out += fmt::format("::group::{} {}\n", command_data(s.name), ending_name(s.ending));
    std::size_t next = 0, index = 0, pos = 0;
    while (pos < s.output.size()) {
      std::size_t end = s.output.find('\n', pos);
      end = end == std::string::npos ? s.output.size() : end;
      if (next < s.finding_lines.size() && s.finding_lines[next] == index) {
        out += github_command(s.findings[next], s.name);
        ++next;
      } else {
        std::string_view line(s.output.data() + pos, end - pos);
        // A line of the tool's that reads as a command would be obeyed.
        if (line.starts_with("::")) out += ' ';
        out.append(line);
        out += '\n';
      }
      pos = end + 1;
      ++index;
    }
    out += "::endgroup::\n";
  }
  return out;
}

std::string github_summary(const RunReport& run) {
  std::string out;
  if (!run.verdict.empty()) {
    out += fmt::format("pondrik: {}\n\n", run.verdict);
  } else {
    std::vector<std::string> failed;
    for (const auto& s : run.steps) {
      if (s.blocking) failed.push_back(fmt::format("`{}` {}", cell(s.name), ending_name(s.ending)));
    }
    out += "pondrik: blocked";
    if (!failed.empty()) out += fmt::format(" by {}", fmt::join(failed, ", "));
    out += "\n\n";
  }
  std::size_t count = 0;
  for (const auto& s : run.steps) count += s.findings.size();
  if (count == 0) return out;
  out += "| Step | File | Line | Column | Level | Message |\n";
  out += "|---|---|---|---|---|---|\n";
  for (const auto& s : run.steps) {
    for (const auto& f : s.findings) {
      out += fmt::format("| {} | `{}` | {} | {} | {} | {} |\n", cell(s.name),
                         cell(display_path(f.path)), f.line == 0 ? "" : std::to_string(f.line),
                         f.column == 0 ? "" : std::to_string(f.column), level_name(f.level),
                         cell(f.message));
    }
  }
  out += '\n';
  return out;
}

}  // namespace pondrik
