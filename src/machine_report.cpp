/*
 * Turns step outcomes into StepReports and renders a finished RunReport as JSON, SARIF, GitHub
 * workflow commands or a Markdown summary, each returned as a string. step_reports comes first: it
 * names each ending, parses the findings of steps that went wrong and settles the order of steps,
 * and the renderers then only read. JSON and SARIF share JsonWriter, a streaming writer that
 * places commas from two flags, while the GitHub texts go through small escaping functions.
 * github_commands walks a step's output beside `findings` and `finding_lines`, so those two lists
 * must stay parallel.
 */
#include "machine_report.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "clock.hpp"
#include "report.hpp"
#include "run_record.hpp"
#include "text.hpp"

namespace pondrik {
namespace {

using Ending = StepOutcome::Ending;

// Writes one compact JSON document straight into a string. A document object
// model of 1,000 findings cost several milliseconds of allocations and page
// faults on every such run, more than the whole report may add.
class JsonWriter {
 public:
  explicit JsonWriter(std::size_t reserve) { out_.reserve(reserve); }

  // A container is itself a value of its parent, so any comma goes out before the bracket. One
  // flag serves every depth because close() sets it to false: the container just closed is an
  // element of the level above. open('['), number(1), open('{'), close('}'), number(2) gives
  // `[1,{},2]`. Callers must pair the brackets themselves.
  JsonWriter& open(char bracket) {
    before_value();
    out_ += bracket;
    first_ = true;
    return *this;
  }
  JsonWriter& close(char bracket) {
    out_ += bracket;
    first_ = false;
    return *this;
  }
  // Places its own comma, then sets after_key_ so that the value that follows gets none. The name
  // is written without the UTF-8 test that string() makes, so keys have to be valid text; callers
  // pass literals.
  JsonWriter& key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    append_json_string(out_, name);
    out_ += ':';
    after_key_ = true;
    return *this;
  }
  // Paths and outputs need not be UTF-8; the document must be.
  JsonWriter& string(std::string_view text) {
    before_value();
    if (is_ascii(text) || is_valid_utf8(text)) {
      append_json_string(out_, text);
    } else {
      append_json_string(out_, utf8_lossy(text));
    }
    return *this;
  }
  JsonWriter& number(std::int64_t value) {
    before_value();
    fmt::format_to(std::back_inserter(out_), "{}", value);
    return *this;
  }
  JsonWriter& boolean(bool value) {
    before_value();
    out_ += value ? "true" : "false";
    return *this;
  }
  JsonWriter& null() {
    before_value();
    out_ += "null";
    return *this;
  }
  // A number, or null when it is 0 (a finding without a line or column).
  JsonWriter& number_or_null(std::uint64_t value) {
    return value == 0 ? null() : number(static_cast<std::int64_t>(value));
  }
  JsonWriter& string_or_null(std::string_view text) { return text.empty() ? null() : string(text); }
  JsonWriter& strings(const std::vector<std::string>& list) {
    open('[');
    for (const auto& item : list) string(item);
    return close(']');
  }

  // Moves the buffer out, so this must be the last call on a writer.
  std::string done() {
    out_ += '\n';
    return std::move(out_);
  }

 private:
  // Runs before each value. A value after a key consumes after_key_ and takes no comma, the first
  // one in a container takes none either, and any other is set off from its predecessor: in
  // `[1,2]` only the 2 gets one.
  void before_value() {
    if (after_key_) {
      after_key_ = false;
    } else if (!first_) {
      out_ += ',';
    }
    first_ = false;
  }

  std::string out_;
  // True while the current container is still empty; it starts true so that the root value gets no
  // comma.
  bool first_ = true;
  bool after_key_ = false;
};

// Room for the document, so that it is not copied as it grows.
std::size_t expected_size(const RunReport& run) {
  // The constants are allowances, not limits: escaping can make the text longer, and the string
  // then simply grows. A step with 10,000 bytes of output and 3 findings adds 512 + 10,000 + 960 =
  // 11,472, plus its file names.
  std::size_t size = 4096 + run.report.size();
  for (const auto& s : run.steps) {
    size += 512 + std::min(s.output.size(), JSON_OUTPUT_BYTES) + s.findings.size() * 320;
    for (const auto& f : s.files_given) size += f.size() + 4;
  }
  for (const auto& d : run.diffs) size += d.diff.size() + 256;
  return size;
}

// A path as a URI reference relative to the top, or a file URI for one outside
// it: every byte but the unreserved ones and `/` percent-encoded, so that a
// colon in a name cannot read as a scheme.
std::string uri_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (const char ch : path) {
    // The byte must be unsigned here: a negative char would be formatted with a minus sign. Bytes
    // above 127 are encoded one by one, so `a b:é.py` in UTF-8 becomes `a%20b%3A%C3%A9.py`.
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
    // The percent sign has to be escaped as well, or text that already holds `%0A` would be
    // decoded into a line break. `50%` and a newline become `50%25%0A`.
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
  // Works on text that command_data has already escaped, so the percent signs added here are not
  // escaped a second time: `a:b,c` becomes `a%3Ab%2Cc`.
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

// The one test for steps worth explaining. step_reports parses findings by it and github_commands
// prints by it, so a step that is printed has had its output parsed.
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
  // Reached only by a value outside the enum. The switch has no default, which lets the compiler
  // warn when a new ending lacks a case.
  return "failed";
}

StepEnding ending_of(const StepOutcome& o) {
  // Tested first, so a cached outcome is reported as cached whatever its `ending` holds. Lost has
  // no name of its own in the reports and counts as failed; only a real exit is left for
  // succeeded() to judge.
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
    // Stays empty for a cached, lost, timed-out or unstarted step. JSON then says null and SARIF
    // leaves `exitCode` out.
    if (!o.cached && o.ending == Ending::Exited) s.exit = o.exit;
    s.files_given = o.given;
    s.files_rewritten = o.rewrote;
    s.output = o.output;
    // Needs s.ending, set above. The call fills `findings` and `finding_lines` together; the
    // context only points at o.given, which outlives it.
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
    // Looks through outcomes and names already added, so a step that ran keeps its real ending and
    // a name in both lists appears once. Outcomes {black}, configured {black, mypy} and skipped
    // {mypy, ruff} give black, mypy, ruff; the added ones keep StepReport's default ending,
    // Skipped.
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

// Each key is written for every run, with null or an empty list where there is nothing to tell, so
// a reader need not handle absent keys.
std::string json_report(const RunReport& run) {
  JsonWriter w(expected_size(run));
  w.open('{');
  w.key("pondrik").string(PONDRIK_VERSION);
  w.key("kind").string(run.kind);
  w.key("exit_status").number(run.exit_status);
  w.key("verdict").string_or_null(run.verdict);
  w.key("files").number(static_cast<std::int64_t>(run.files));
  w.key("time_ms").number(static_cast<std::int64_t>(run.time_ms));
  w.key("steps").open('[');
  for (const auto& s : run.steps) {
    w.open('{');
    w.key("name").string(s.name);
    w.key("phase");
    // A skipped step was never given a phase; the field only holds its default, Check, which would
    // read as a fact.
    if (s.ending == StepEnding::Skipped) {
      w.null();
    } else {
      w.string(phase_name(s.phase));
    }
    w.key("project").string(s.project.empty() ? "." : s.project);
    w.key("ending").string(ending_name(s.ending));
    w.key("blocking").boolean(s.blocking);
    w.key("time_ms").number(static_cast<std::int64_t>(s.time_ms));
    w.key("exit");
    if (s.exit) {
      w.number(*s.exit);
    } else {
      w.null();
    }
    w.key("files_given").strings(s.files_given);
    w.key("files_rewritten").strings(s.files_rewritten);
    w.key("findings").open('[');
    for (const auto& f : s.findings) {
      w.open('{');
      w.key("path").string(f.path);
      w.key("line").number_or_null(f.line);
      w.key("column").number_or_null(f.column);
      w.key("level").string(level_name(f.level));
      w.key("code").string_or_null(f.code);
      w.key("message").string(f.message);
      w.close('}');
    }
    w.close(']');
    w.key("output").string(utf8_head(s.output, JSON_OUTPUT_BYTES));
    // Counts the raw output before the cut, so a reader can tell that text is missing: an output
    // of 100,000 bytes is cut to at most 65,536, but 100000 stands here.
    w.key("output_bytes").number(static_cast<std::int64_t>(s.output.size()));
    w.key("outside_venv").string_or_null(s.outside_venv);
    w.close('}');
  }
  w.close(']');
  w.key("diffs").open('[');
  for (const auto& d : run.diffs) {
    w.open('{');
    w.key("fixers").strings(d.fixers);
    w.key("files").strings(d.files);
    w.key("diff").string(d.diff);
    w.close('}');
  }
  w.close(']');
  w.key("report").string(run.report);
  w.close('}');
  return w.done();
}

std::string sarif_report(const RunReport& run, std::string_view root) {
  JsonWriter w(expected_size(run) * 2);
  const std::string base = "file://" + uri_path(root) + "/";
  w.open('{');
  w.key("$schema").string(
      "https://docs.oasis-open.org/sarif/sarif/v2.1.0/cs01/schemas/sarif-schema-2.1.0.json");
  w.key("version").string("2.1.0");
  w.key("runs").open('[');
  for (const auto& s : run.steps) {
    if (s.ending == StepEnding::Skipped || s.ending == StepEnding::Cached) continue;
    w.open('{');
    w.key("tool").open('{').key("driver").open('{');
    w.key("name").string(s.name);
    // Each code once, in order of first appearance. The views point into the findings of `run`,
    // which outlives them.
    std::vector<std::string_view> rules;
    for (const auto& f : s.findings) {
      if (!f.code.empty() && std::find(rules.begin(), rules.end(), f.code) == rules.end()) {
        rules.push_back(f.code);
      }
    }
    if (!rules.empty()) {
      w.key("rules").open('[');
      for (const auto rule : rules) w.open('{').key("id").string(rule).close('}');
      w.close(']');
    }
    w.close('}').close('}');
    w.key("invocations").open('[').open('{');
    // Tells whether the tool could do its work, not whether it was content: a check that exits 1
    // with findings still says true.
    w.key("executionSuccessful")
        .boolean(s.ending != StepEnding::TimedOut && s.ending != StepEnding::CouldNotStart);
    if (s.exit) w.key("exitCode").number(*s.exit);
    w.close('}').close(']');
    w.key("originalUriBaseIds").open('{').key("%SRCROOT%").open('{').key("uri").string(base);
    w.close('}').close('}');
    w.key("results").open('[');
    for (const auto& f : s.findings) {
      w.open('{');
      if (!f.code.empty()) w.key("ruleId").string(f.code);
      w.key("level").string(level_name(f.level));
      w.key("message").open('{').key("text").string(f.message).close('}');
      w.key("locations").open('[').open('{').key("physicalLocation").open('{');
      w.key("artifactLocation").open('{');
      // A path still absolute lies outside the root, so it gets a full file URI and no base; the
      // others are resolved against `%SRCROOT%`.
      if (f.path.starts_with('/')) {
        w.key("uri").string("file://" + uri_path(f.path));
      } else {
        w.key("uri").string(uri_path(f.path));
        w.key("uriBaseId").string("%SRCROOT%");
      }
      w.close('}');
      if (f.line > 0) {
        w.key("region").open('{').key("startLine").number(static_cast<std::int64_t>(f.line));
        if (f.column > 0) w.key("startColumn").number(static_cast<std::int64_t>(f.column));
        w.close('}');
      }
      w.close('}').close('}').close(']');
      w.close('}');
    }
    w.close(']');
    if (!s.project.empty())
      w.key("properties").open('{').key("project").string(s.project).close('}');
    w.close('}');
  }
  w.close(']');
  w.close('}');
  return w.done();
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
    // `next` is the finding awaited, `index` the 0-based number of the current line and `pos` its
    // first byte.
    std::size_t next = 0, index = 0, pos = 0;
    while (pos < s.output.size()) {
      std::size_t end = s.output.find('\n', pos);
      end = end == std::string::npos ? s.output.size() : end;
      // Only the next finding is compared, which relies on finding_lines rising with no line
      // twice. With finding_lines {1}, the output `a`, `b`, `c` is printed as `a`, the command,
      // `c`.
      if (next < s.finding_lines.size() && s.finding_lines[next] == index) {
        out += github_command(s.findings[next], s.name);
        ++next;
      } else {
        std::string_view line(s.output.data() + pos, end - pos);
        // A line of the tool's that reads as a command would be obeyed; a
        // dot in front makes it text.
        const auto text_start = line.find_first_not_of(" \t");
        if (text_start != std::string_view::npos && line.substr(text_start).starts_with("::")) {
          out += '.';
        }
        out.append(line);
        out += '\n';
      }
      // Steps over the newline. After a last line without one, this passes the end and the loop
      // stops; an output that ends in a newline gains no empty line.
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
    if (!run.fixed.empty()) {
      // The separator depends on what came before: `pondrik: blocked: the fixers changed a.py`
      // when no step blocked, otherwise "blocked by `mypy` failed; the fixers changed a.py".
      out += fmt::format("{} the fixers changed {}", failed.empty() ? ":" : "; ",
                         cell(file_list_text(run.fixed, 200)));
    }
    out += "\n\n";
  }
  std::size_t count = 0;
  for (const auto& s : run.steps) count += s.findings.size();
  // Without findings the heading of an empty table is left out too.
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
