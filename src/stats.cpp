/*
 * Turns the timing log into percentiles for each step and for whole runs, printed as a table or as
 * JSON. Each log line goes through Tally::add_line, which drops rows by age, repository and kind,
 * to Tally::add, which collects the samples. Tally::finish then makes one Report of them, and both
 * renderers work from that alone. The tally is the only state that lasts from line to line, so
 * finish comes after the last line has been read.
 */
#include "stats.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "clock.hpp"
#include "config.hpp"
#include "files.hpp"
#include "projects.hpp"
#include "text.hpp"

namespace pondrik {
namespace {

// Needs ascending samples and at least one of them, since the clamp's bounds would cross at n = 0.
// The result is always a measured sample, never a value between two: of 10 samples, p = 0.5 takes
// the 5th and p = 0.95 gives 9.5, rounded up to the 10th.
std::uint64_t nearest_rank(const std::vector<std::uint64_t>& sorted, double p) {
  const auto n = static_cast<double>(sorted.size());
  const double rank = std::clamp(std::ceil(p * n), 1.0, n);
  return sorted[static_cast<std::size_t>(rank) - 1];
}

void append_padding(std::string& out, std::size_t count) {
  out.append(count, ' ');
}

}  // namespace

// Sorts the caller's vector in place; no samples give a default Summary, which keeps nearest_rank
// from an empty vector.
Summary summarise(std::vector<std::uint64_t>& samples) {
  if (samples.empty()) return {};
  std::sort(samples.begin(), samples.end());
  return Summary{samples.size(), nearest_rank(samples, 0.5), nearest_rank(samples, 0.95),
                 samples.back()};
}

std::int64_t window_cutoff(std::int64_t now, std::uint32_t days) {
  // Widened before the multiplication: in 32 bits the product would wrap from 49711 days on. Seven
  // days put the cutoff 604800 seconds before `now`.
  return now - static_cast<std::int64_t>(days) * 86400;
}

bool field_counts(Field field, std::string_view text, const std::optional<std::string>& repo,
                  std::int64_t cutoff) {
  switch (field) {
    case Field::Ts: {
      const auto t = parse_timestamp(text);
      // A timestamp that does not parse rules the row out; one exactly at the cutoff still counts.
      return t && *t >= cutoff;
    }
    case Field::Repo:
      return !repo || text == *repo;
    default:
      return true;
  }
}

bool row_counts(const RunRecord& record, const std::optional<std::string>& repo,
                std::int64_t cutoff, bool every_kind) {
  // field_counts judges only a field that is there, so a row with no repository has to be turned
  // away here when one was asked for.
  if (repo && !record.repo) return false;
  // A whole-tree black run is no commit's p95.
  if (!every_kind && !record.kind.empty() && record.kind != "commit") return false;
  return field_counts(Field::Ts, record.ts, repo, cutoff) &&
         (!record.repo || field_counts(Field::Repo, *record.repo, repo, cutoff));
}

// No project counts every step, while an empty one counts only the top's: `./api/` becomes `api`,
// and both `.` and `./` become empty.
Tally::Tally(std::optional<std::string> project) : project_(std::move(project)) {
  // `api/` and `./api` are `api`; `.` is the top.
  if (!project_) return;
  std::string& p = *project_;
  while (p.starts_with("./")) p.erase(0, 2);
  while (p.ends_with('/')) p.pop_back();
  if (p == ".") p.clear();
}

void Tally::add(const RunRecord& record) {
  const auto counted = [&](const StepRecord& step) {
    return !project_ || step.project == *project_;
  };
  // A run the project had no step in says nothing of it; one whose steps
  // were all answered cannot say whose they were.
  if (project_ && std::none_of(record.steps.begin(), record.steps.end(), counted)) return;
  // A run that started no tool costs what pondrik alone costs: counted among
  // the totals it would hide how long a commit that runs the tools takes.
  if (record.steps.empty() && record.cached > 0) {
    // Such a run still shows in the report's run count. With a project given this is never
    // reached, because a row without steps has already returned above.
    ++from_memory_;
    return;
  }
  // The whole run's time goes in, even when the project's steps are only some of those it ran.
  totals_.push_back(record.total_ms);
  for (const auto& step : record.steps) {
    if (!counted(step)) continue;
    // Projects are kept apart: a project's step is named as the verdict named it.
    const std::string name = project_step_name(step.project, step.name);
    // Each matching step adds a sample, so a name that comes twice in one run counts twice in its
    // `n`.
    auto it = steps_.find(name);
    if (it == steps_.end()) it = steps_.emplace(name, std::vector<std::uint64_t>{}).first;
    it->second.push_back(step.ms);
  }
}

Report Tally::finish(std::uint32_t days, std::optional<std::string> repo) {
  Report report;
  report.days = days;
  report.repo = std::move(repo);
  report.runs = totals_.size() + from_memory_;
  report.from_memory = from_memory_;
  report.total = summarise(totals_);
  report.steps.reserve(steps_.size());
  // Not const, because summarise sorts the samples where they are.
  for (auto& [name, samples] : steps_) {
    const Summary s = summarise(samples);
    report.steps.push_back(StepSummary{name, s.n, s.p50, s.p95, s.max});
  }
  std::sort(report.steps.begin(), report.steps.end(),
            [](const StepSummary& a, const StepSummary& b) {
              // Slowest p95 first; names are unique here, so the tie-break gives the same order
              // every time.
              if (a.p95 != b.p95) return a.p95 > b.p95;
              return a.name < b.name;  // char_traits compares bytes as unsigned
            });
  return report;
}

void Tally::add_line(std::string_view line, const std::optional<std::string>& repo,
                     std::int64_t cutoff, bool every_kind) {
  // Most of a long-lived log is older than the window: such a row is given up
  // as soon as its timestamp is read, the rest of it unread.
  const auto record = parse_run_record(line, [&](Field field, std::string_view text) {
    return field_counts(field, text, repo, cutoff);
  });
  // The whole record is tested again because the parser's callback sees one field at a time: it
  // cannot notice a missing repository, and it lets every kind through.
  if (record && row_counts(*record, repo, cutoff, every_kind)) add(*record);
}

Result<Report> read_report(const std::string& path, const Stats& args, std::int64_t now) {
  // Worked out once, so that every line is held against the same cutoff however long the reading
  // takes.
  const std::int64_t cutoff = window_cutoff(now, args.days);
  Tally tally(args.project);
  auto read = read_log_lines(
      path, [&](std::string_view line) { tally.add_line(line, args.repo, cutoff, args.all); });
  if (!read) return fail(std::move(read.error()));
  return tally.finish(args.days, args.repo);
}

std::string render_table(const Report& report) {
  // Runs answered from memory count here too, so a log of nothing else still gets its table, with
  // the closing note.
  if (report.runs == 0) {
    if (report.repo) {
      return fmt::format("no runs for {} in the last {} days\n", *report.repo, report.days);
    }
    return fmt::format("no runs in the last {} days\n", report.days);
  }
  using Row = std::array<std::string, 5>;
  const auto numbers = [](std::string name, std::uint64_t n, std::uint64_t p50, std::uint64_t p95,
                          std::uint64_t max) {
    return Row{std::move(name), fmt::to_string(n), fmt::to_string(p50), fmt::to_string(p95),
               fmt::to_string(max)};
  };
  std::vector<Row> rows;
  // Two more than the steps: the heading and the total.
  rows.reserve(report.steps.size() + 2);
  rows.push_back(Row{"step", "n", "p50", "p95", "max"});
  for (const auto& s : report.steps) rows.push_back(numbers(s.name, s.n, s.p50, s.p95, s.max));
  const Summary& t = report.total;
  rows.push_back(numbers("total run", t.n, t.p50, t.p95, t.max));

  // Widths in characters, so a name with non-ASCII letters still lines up.
  std::array<std::size_t, 5> width{};
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      width[i] = std::max(width[i], scalar_count(row[i]));
    }
  }
  std::string out;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    // A blank line sets off the total, which is the last row.
    if (r + 1 == rows.size()) out += '\n';
    const Row& row = rows[r];
    out += row[0];
    append_padding(out, width[0] - scalar_count(row[0]));
    for (std::size_t i = 1; i < row.size(); ++i) {
      out += "  ";
      // Numbers are aligned right, names left. Bytes equal characters in these columns, which hold
      // only digits and ASCII headings, so the subtraction cannot go below zero.
      append_padding(out, width[i] - row[i].size());
      out += row[i];
    }
    out += '\n';
  }
  if (report.from_memory > 0) {
    fmt::format_to(std::back_inserter(out),
                   "{} of {} runs answered wholly from memory, left out of the total run row\n",
                   report.from_memory, report.runs);
  }
  return out;
}

// The layout is written by hand, and only the repository and the step names need
// append_json_string, being the only free text. The text ends without a newline, which print_stats
// adds.
std::string render_json(const Report& report) {
  std::string out = fmt::format("{{\n  \"days\": {},\n", report.days);
  if (report.repo) {
    out += "  \"repo\": ";
    append_json_string(out, *report.repo);
    out += ",\n";
  }
  const Summary& t = report.total;
  fmt::format_to(std::back_inserter(out), "  \"runs\": {},\n", report.runs);
  // Only logs that hold such runs show the key, so every other report reads
  // as it always did.
  if (report.from_memory > 0) {
    fmt::format_to(std::back_inserter(out), "  \"from_memory\": {},\n", report.from_memory);
  }
  fmt::format_to(std::back_inserter(out),
                 "  \"total\": {{\n    \"n\": {},\n    \"p50\": {},\n"
                 "    \"p95\": {},\n    \"max\": {}\n  }},\n",
                 t.n, t.p50, t.p95, t.max);
  // Closes the document early, so that an empty list stays on one line.
  if (report.steps.empty()) return out + "  \"steps\": []\n}";
  out += "  \"steps\": [\n";
  for (std::size_t i = 0; i < report.steps.size(); ++i) {
    const StepSummary& s = report.steps[i];
    out += "    {\n      \"name\": ";
    append_json_string(out, s.name);
    // The last placeholder is the separator: a comma after every step but the last, as JSON allows
    // none before the bracket.
    fmt::format_to(std::back_inserter(out),
                   ",\n      \"n\": {},\n      \"p50\": {},\n      \"p95\": {},\n"
                   "      \"max\": {}\n    }}{}\n",
                   s.n, s.p50, s.p95, s.max, i + 1 < report.steps.size() ? "," : "");
  }
  out += "  ]\n}";
  return out;
}

Result<void> print_stats(const std::string& path, const Stats& args, std::int64_t now,
                         Output& out) {
  auto read = read_report(path, args, now);
  // A log that could not be read ends here, before anything is written to standard output.
  if (!read) return fail(std::move(read.error()));
  const Report& report = *read;
  spdlog::debug("stats: {} rows counted from {}", report.runs, display_path(path));
  if (args.json) {
    if (auto r = out.write(render_json(report)); !r) {
      return fail(r.error().context("cannot write the report to stdout"));
    }
    if (auto r = out.write("\n"); !r) return fail(r.error().context("cannot write to stdout"));
    return {};
  }
  if (auto r = out.write(render_table(report)); !r) {
    return fail(r.error().context("cannot write to stdout"));
  }
  return {};
}

Result<void> stats_command(const std::string& root, const std::string& git_common_dir,
                           const Stats& args, Output& out) {
  // The configuration comes first because its log setting helps decide where the log is; if it
  // fails to load, no log is looked for.
  auto config = load_config(root, git_common_dir);
  if (!config) return fail(std::move(config.error()));
  const LogLocation location = locate_log(root, git_common_dir, config->log);
  spdlog::debug("timing log: {}", display_path(location.path));
  return print_stats(location.path, args, now_unix_seconds(), out);
}

}  // namespace pondrik
