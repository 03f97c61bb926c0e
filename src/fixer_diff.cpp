#include "fixer_diff.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <dtl/dtl.hpp>

#include "line_merge.hpp"

namespace pondrik {
namespace {

constexpr long long CONTEXT = 3;

// git's default diff colours.
constexpr std::string_view META = "\x1b[1m";
constexpr std::string_view FRAG = "\x1b[36m";
constexpr std::string_view OLD = "\x1b[31m";
constexpr std::string_view NEW = "\x1b[32m";
constexpr std::string_view RESET = "\x1b[m";

// `start,count` as a hunk header writes a range: the count left out when it
// is one, and an empty range named by the line before it.
std::string range_text(long long first, long long count) {
  if (count == 1) return fmt::format("{}", first);
  return fmt::format("{},{}", count == 0 ? first - 1 : first, count);
}

struct Line {
  char mark;  // ' ', '-' or '+'
  std::string_view text;
};

void append_line(std::string& out, const Line& line) {
  const bool ended = line.text.ends_with('\n');
  out += line.mark;
  out += ended ? line.text.substr(0, line.text.size() - 1) : line.text;
  out += '\n';
  if (!ended) out += "\\ No newline at end of file\n";
}

// An uncoloured diff coloured: the file headers bold, hunk headers cyan,
// removed lines red and added ones green, as git shows them.
std::string colour_diff(std::string_view diff) {
  std::string out;
  out.reserve(diff.size() + diff.size() / 4);
  bool in_hunk = false;
  std::size_t pos = 0;
  while (pos < diff.size()) {
    std::size_t end = diff.find('\n', pos);
    end = end == std::string_view::npos ? diff.size() : end;
    const std::string_view line = diff.substr(pos, end - pos);
    pos = end + 1;
    if (line.starts_with("diff --git ")) in_hunk = false;
    std::string_view colour;
    if (line.starts_with("@@ ")) {
      in_hunk = true;
      colour = FRAG;
    } else if (!in_hunk) {
      colour = META;
    } else if (line.starts_with('-')) {
      colour = OLD;
    } else if (line.starts_with('+')) {
      colour = NEW;
    }
    if (colour.empty()) {
      out.append(line);
    } else {
      out.append(colour).append(line).append(RESET);
    }
    out += '\n';
  }
  return out;
}

}  // namespace

std::string unified_diff(std::string_view path, std::string_view before, std::string_view after,
                         bool colour) {
  if (before == after) return {};
  std::string out = fmt::format("diff --git a/{0} b/{0}\n", path);
  if (before.find('\0') != std::string_view::npos || after.find('\0') != std::string_view::npos) {
    out += fmt::format("Binary files a/{0} and b/{0} differ\n", path);
    return colour ? colour_diff(out) : out;
  }
  out += fmt::format("--- a/{0}\n+++ b/{0}\n", path);

  const std::vector<std::string_view> a = split_lines(before);
  const std::vector<std::string_view> b = split_lines(after);
  dtl::Diff<std::string_view, std::vector<std::string_view>> diff(a, b);
  diff.compose();
  // The edit script as lines. Within each run of changed lines, git shows the
  // removed ones first; the script may interleave them.
  std::vector<Line> lines;
  for (const auto& [text, info] : diff.getSes().getSequence()) {
    lines.push_back(Line{info.type == dtl::SES_DELETE ? '-'
                         : info.type == dtl::SES_ADD  ? '+'
                                                      : ' ',
                         text});
  }
  for (auto run = lines.begin(); run != lines.end();) {
    if (run->mark == ' ') {
      ++run;
      continue;
    }
    const auto end =
        std::find_if(run, lines.end(), [](const Line& line) { return line.mark == ' '; });
    std::stable_partition(run, end, [](const Line& line) { return line.mark == '-'; });
    run = end;
  }
  // Each line with its place in both versions.
  struct Step {
    Line line;
    long long old_no, new_no;  // 1-based line numbers before and after it
  };
  std::vector<Step> steps;
  steps.reserve(lines.size());
  long long old_no = 1, new_no = 1;
  for (const Line& line : lines) {
    steps.push_back(Step{line, old_no, new_no});
    if (line.mark != '+') ++old_no;
    if (line.mark != '-') ++new_no;
  }
  // Hunks: the changes with up to three lines of context around them, joined
  // where their contexts meet.
  std::size_t i = 0;
  while (i < steps.size()) {
    while (i < steps.size() && steps[i].line.mark == ' ') ++i;
    if (i == steps.size()) break;
    std::size_t start = i >= CONTEXT ? i - CONTEXT : 0;
    while (start < i && steps[start].line.mark != ' ') ++start;
    std::size_t end = i;  // one past the hunk's last line
    std::size_t last_change = i;
    for (std::size_t j = i; j < steps.size(); ++j) {
      if (steps[j].line.mark != ' ') {
        last_change = j;
      } else if (j - last_change > 2 * CONTEXT) {
        break;
      }
      end = j + 1;
    }
    end = std::min(end, last_change + 1 + static_cast<std::size_t>(CONTEXT));
    long long old_count = 0, new_count = 0;
    for (std::size_t j = start; j < end; ++j) {
      if (steps[j].line.mark != '+') ++old_count;
      if (steps[j].line.mark != '-') ++new_count;
    }
    const std::string header =
        fmt::format("@@ -{} +{} @@", range_text(steps[start].old_no, old_count),
                    range_text(steps[start].new_no, new_count));
    out += header + "\n";
    for (std::size_t j = start; j < end; ++j) append_line(out, steps[j].line);
    i = end;
  }
  return colour ? colour_diff(out) : out;
}

std::string fixer_diffs_text(const std::vector<FixerDiff>& diffs, bool colour) {
  std::string out;
  for (const auto& d : diffs) {
    out += fmt::format("pondrik: {} changed {} file{}:\n", fmt::join(d.fixers, " and "),
                       d.files.size(), d.files.size() == 1 ? "" : "s");
    out += colour ? colour_diff(d.diff) : d.diff;
  }
  return out;
}

}  // namespace pondrik
