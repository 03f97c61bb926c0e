/*
 * Writes run logs as text, reads them back through read_report and checks the figures, the table
 * and the JSON that come out. Most tests build their lines with row, pass them to report_over and
 * compare a Summary, which holds the number of samples, the median, the 95th percentile and the
 * maximum. Run totals are chosen to differ, so the figures also tell which rows were counted. The
 * last two tests go further: one checks that abandoning a line early gives the same report as a
 * full parse, the other drives print_stats into its failures.
 */
#include "stats.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "clock.hpp"
#include "files.hpp"
#include "temp_dir.hpp"

namespace pondrik {
namespace {

// Reports are made with this as the current time, so the windows do not depend on the system
// clock.
constexpr std::int64_t NOW = 1741079565;  // 2025-03-04T09:12:45Z

// One log line with its newline, which is why calls can be joined with + to make a log.
std::string row(std::int64_t t, std::uint64_t total, std::vector<StepRecord> steps = {},
                std::optional<std::string> repo = std::nullopt) {
  RunRecord r;
  r.ts = format_timestamp(t);
  r.repo = std::move(repo);
  r.head = "abc1234";
  r.files = 1;
  r.total_ms = total;
  r.steps = std::move(steps);
  return format_run_record(r).value();
}

// The report the binary makes, over `text` as the whole log file.
Report report_over(std::string_view text, const Stats& args, std::int64_t now) {
  TempDir dir{"pondrik-stats"};
  // The stream below is a temporary that closes at the end of its own statement, so the text is on
  // file before read_report opens the path.
  const std::string path = dir / "log.jsonl";
  std::ofstream(path, std::ios::binary) << text;
  return read_report(path, args, now).value();
}

// Takes its samples by value so that the tests can pass a braced list, while summarise is handed a
// named vector.
Summary sum(std::vector<std::uint64_t> samples) {
  return summarise(samples);
}

TEST(Stats, SummarisesWithTheNearestRank) {
  std::vector<std::uint64_t> one_to_20, one_to_21;
  for (std::uint64_t i = 20; i >= 1; --i) one_to_20.push_back(i);  // unsorted on purpose
  for (std::uint64_t i = 1; i <= 21; ++i) one_to_21.push_back(i);
  EXPECT_EQ(sum({}), (Summary{0, 0, 0, 0}));
  // The p-th percentile is the sample at rank ceil(p * n / 100) in sorted order, so it is one of
  // the samples and not an average. With four samples the median is rank 2, here 200, and the 95th
  // percentile is rank ceil(3.8) = 4, here 400.
  EXPECT_EQ(sum({400, 100, 300, 200}), (Summary{4, 200, 400, 400}));
  EXPECT_EQ(sum({7}), (Summary{1, 7, 7, 7}));
  EXPECT_EQ(sum({90, 10}), (Summary{2, 10, 90, 90}));
  EXPECT_EQ(sum(one_to_20), (Summary{20, 10, 19, 20}));
  EXPECT_EQ(sum(one_to_21), (Summary{21, 11, 20, 21}));
  EXPECT_EQ(sum({5, 5, 1}), (Summary{3, 5, 5, 5}));
}

// Samples run from 1 to n, so each value equals its rank. The expected ranks use integers only:
// for n = 20, (1900 + 99) / 100 is 19, and for n = 21, (1995 + 99) / 100 is 20. A floating-point
// product that lands just above a whole number would round up one rank too far and fail here.
TEST(Stats, NearestRankMatchesIntegerCeilingUpToALargeN) {
  for (std::uint64_t n = 1; n <= 3000; ++n) {
    std::vector<std::uint64_t> samples(n);
    for (std::uint64_t i = 0; i < n; ++i) samples[i] = i + 1;
    const Summary s = summarise(samples);
    ASSERT_EQ(s.p50, (n + 1) / 2) << n;
    ASSERT_EQ(s.p95, (95 * n + 99) / 100) << n;
  }
}

TEST(Stats, CountsRowsInsideTheWindowOnly) {
  const std::int64_t day = 86400;
  // The totals are distinct, so the figures show which row is missing: over 7 days 1, 4, 8 and 16
  // remain, with rank 2 giving 4, and the row one second too old is out.
  std::string log = row(NOW - 7 * day, 1) + row(NOW - 7 * day - 1, 2) + row(NOW + 3600, 4) +
                    row(NOW, 8) + row(NOW - 1, 16);
  const auto runs = [&](std::uint32_t days) {
    return report_over(log, Stats{days, false, std::nullopt}, NOW).total;
  };
  EXPECT_EQ(runs(7), (Summary{4, 4, 16, 16}));  // exactly 7 days old counts, older not
  EXPECT_EQ(runs(8).n, 5u);
  EXPECT_EQ(runs(0), (Summary{2, 4, 8, 8}));  // this second and the future
  // The largest day count times 86400 does not fit in 32 bits, so the product has to be formed in
  // 64.
  EXPECT_EQ(window_cutoff(0, 4294967295u), -4294967295LL * 86400);
}

// A whole-tree run is no commit's: only --all counts it. Rows without a kind,
// as every older one is, are commits'.
TEST(Stats, CountsOnlyCommitRunsUnlessAllAreAskedFor) {
  // Goes through parse and format again so that the line differs from a plain row in its kind
  // alone.
  const auto of_kind = [](std::uint64_t total, std::string kind) {
    RunRecord r = *parse_run_record(row(NOW, total));
    r.kind = std::move(kind);
    return format_run_record(r).value();
  };
  // By default only the totals 1 and 2 count, the row without a kind and the one marked commit.
  const std::string log = row(NOW, 1) + of_kind(2, "commit") + of_kind(4, "all-files") +
                          of_kind(8, "files") + of_kind(16, "range") + of_kind(32, "steps");
  Stats args;
  EXPECT_EQ(report_over(log, args, NOW).total, (Summary{2, 1, 2, 2}));
  args.all = true;
  EXPECT_EQ(report_over(log, args, NOW).total.n, 6u);
}

// A run whose every step memory answered started no tool: it is counted
// apart, or the total row would show pondrik's cost as a commit's.
TEST(Stats, KeepsRunsAnsweredWhollyFromMemoryOutOfTheTotal) {
  // A row with a cached count and, unless steps are given, no step that ran.
  const auto answered = [](std::uint64_t total, std::uint64_t cached,
                           std::vector<StepRecord> steps = {}) {
    RunRecord r = *parse_run_record(row(NOW, total, std::move(steps)));
    r.cached = cached;
    return format_run_record(r).value();
  };
  // Both conditions matter. The 900 row has no steps but sets no cached count, and the 500 row has
  // a cached answer but also ran mypy, so these two make up the total. The rows of 3 and 4 are the
  // ones set apart, yet they still count among the 4 runs.
  const std::string log = row(NOW, 900) + answered(3, 2) + answered(4, 1) +
                          answered(500, 1, {{"mypy", "check", 490, 0, false}});
  const Report report = report_over(log, Stats{}, NOW);
  EXPECT_EQ(report.runs, 4u);
  EXPECT_EQ(report.from_memory, 2u);
  EXPECT_EQ(report.total, (Summary{2, 500, 900, 900}));
  const std::string table = render_table(report);
  EXPECT_TRUE(
      table.ends_with("\n2 of 4 runs answered wholly from memory, left out of the total "
                      "run row\n"))
      << table;
  EXPECT_NE(render_json(report).find("  \"runs\": 4,\n  \"from_memory\": 2,\n  \"total\""),
            std::string::npos);
  // Logs without such runs read exactly as before.
  const Report plain = report_over(row(NOW, 900), Stats{}, NOW);
  EXPECT_EQ(render_table(plain).find("memory"), std::string::npos);
  EXPECT_EQ(render_json(plain).find("from_memory"), std::string::npos);
}

TEST(Stats, FiltersByRepositoryTagByteForByte) {
  const std::string log = row(NOW, 1, {}, "app") + row(NOW, 2, {}, "apps") + row(NOW, 4) +
                          row(NOW, 8, {}, "App") + row(NOW, 16, {}, "app");
  const auto total = [&](std::optional<std::string> repo) {
    return report_over(log, Stats{30, false, repo}, NOW).total;
  };
  // Rows 1 and 16 match; a longer tag, another case and a row without a tag do not. No filter at
  // all is different from an empty one, which matches none of these rows.
  EXPECT_EQ(total("app"), (Summary{2, 1, 16, 16}));
  EXPECT_EQ(total(std::nullopt).n, 5u);
  EXPECT_EQ(total("ap").n, 0u);
  EXPECT_EQ(total("").n, 0u);
}

TEST(Stats, SkipsMalformedLinesAndUnreadableTimestamps) {
  std::string bad_ts = row(NOW, 100);
  bad_ts.replace(bad_ts.find("2025-03-04T09:12:45Z"), 20, "not-a-date");
  const std::string log =
      "garbage\n\n" + bad_ts + row(NOW, 5) + R"({"ts":"x"})" + "\n" +
      R"(["2025-03-04T09:12:45Z",null,"",0,6,false,[["a","fix",1,0]]])" + "\n" +
      R"({ "ts": "2025-03-04T09:12:45Z", "repo": null, "head": "", "files": 0, )"
      R"("total_ms": 8, "venv_auto_activated": false, "steps": [], "host": "a" })"
      "\r\n" +
      row(NOW, 7).substr(0, 30);
  // Three lines survive: the plain row of 5, the array form with 6, and the spaced object with 8,
  // whose unknown host key and carriage return do no harm. The row cut off at the end of the log
  // is dropped like the garbage, and the 100 with the bad timestamp would show up in the maximum.
  const Report report = report_over(log, Stats{}, NOW);
  EXPECT_EQ(report.runs, 3u);
  EXPECT_EQ(report.total, (Summary{3, 6, 8, 8}));
}

TEST(Stats, GroupsStepsByNameAcrossPhases) {
  const std::string log = row(NOW, 10, {{"lint", "fix", 3, 0}, {"lint", "check", 9, 1}}) +
                          row(NOW, 20, {{"lint", "check", 5, 127}, {"b", "check", 9, -1, true}});
  // The fix and check times of lint are pooled into 3, 5 and 9, and steps with codes 1, 127 and -1
  // still contribute theirs. The log meets lint first, yet b leads, so rows of equal p95 do not
  // follow the order of appearance.
  const Report report = report_over(log, Stats{}, NOW);
  EXPECT_EQ(report.steps,
            (std::vector<StepSummary>{{"b", 1, 9, 9, 9}, {"lint", 3, 5, 9, 9}}));  // equal p95
}

// Three runs with the built-in registry, as the table and JSON examples show.
std::string three_runs() {
  // Each array is indexed by run. The runs lie one hour apart, newest first, so all three fall
  // inside even a window of one day.
  const std::uint64_t ty[] = {1400, 1520, 1900}, check[] = {160, 141, 120}, fix[] = {112, 130, 100},
                      format[] = {96, 90, 101}, total[] = {1834, 1700, 2210};
  std::string log;
  for (int i = 0; i < 3; ++i) {
    log += row(NOW - i * 3600, total[i],
               {{"ruff fix", "fix", fix[i], 0},
                {"ruff format", "fix", format[i], 0},
                {"ruff check", "check", check[i], 0},
                {"ty check", "check", ty[i], 0}});
  }
  return log;
}

TEST(Stats, RendersTheTable) {
  // Rows come by descending p95, not in the order the steps ran: ruff fix runs first but is listed
  // third.
  EXPECT_EQ(render_table(report_over(three_runs(), Stats{}, NOW)),
            "step         n   p50   p95   max\n"
            "ty check     3  1520  1900  1900\n"
            "ruff check   3   141   160   160\n"
            "ruff fix     3   112   130   130\n"
            "ruff format  3    96   101   101\n"
            "\n"
            "total run    3  1834  2210  2210\n");

  // Column width is counted in characters: the long name has 17 of them in 19 bytes, and padding
  // by bytes would shift the columns of one row against the other. The number columns widen to the
  // six digits as well.
  const std::string wide =
      row(NOW, 5, {{"\xC3\xA9tape tr\xC3\xA8s longue", "check", 123456, 0}, {"a", "fix", 1, 0}});
  EXPECT_EQ(render_table(report_over(wide, Stats{}, NOW)),
            "step               n     p50     p95     max\n"
            "\xC3\xA9tape tr\xC3\xA8s longue  1  123456  123456  123456\n"
            "a                  1       1       1       1\n"
            "\n"
            "total run          1       5       5       5\n");

  // A run without steps leaves only the header and the total, and the first column then takes its
  // width from the total's label.
  EXPECT_EQ(render_table(report_over(row(NOW, 12), Stats{}, NOW)),
            "step       n  p50  p95  max\n"
            "\n"
            "total run  1   12   12   12\n");
}

TEST(Stats, RendersTheJsonDocument) {
  // The whole string is compared, so key order, indentation and the absence of a final newline are
  // all fixed. Steps keep the table's order, and without a repository filter there is no repo key.
  EXPECT_EQ(render_json(report_over(three_runs(), Stats{7, true, std::nullopt}, NOW)),
            R"({
  "days": 7,
  "runs": 3,
  "total": {
    "n": 3,
    "p50": 1834,
    "p95": 2210,
    "max": 2210
  },
  "steps": [
    {
      "name": "ty check",
      "n": 3,
      "p50": 1520,
      "p95": 1900,
      "max": 1900
    },
    {
      "name": "ruff check",
      "n": 3,
      "p50": 141,
      "p95": 160,
      "max": 160
    },
    {
      "name": "ruff fix",
      "n": 3,
      "p50": 112,
      "p95": 130,
      "max": 130
    },
    {
      "name": "ruff format",
      "n": 3,
      "p50": 96,
      "p95": 101,
      "max": 101
    }
  ]
})");
}

TEST(Stats, ReportsNoRunsInBothForms) {
  const auto report = [](std::string_view log, std::optional<std::string> repo,
                         std::uint32_t days) {
    return report_over(log, Stats{days, false, std::move(repo)}, NOW);
  };
  EXPECT_EQ(render_table(report("", std::nullopt, 30)), "no runs in the last 30 days\n");
  // These runs are recent enough but carry no repository, so the filter alone empties the report,
  // and the message names it.
  EXPECT_EQ(render_table(report(three_runs(), "app", 1)), "no runs for app in the last 1 days\n");
  EXPECT_EQ(render_json(report("", std::nullopt, 30)), R"({
  "days": 30,
  "runs": 0,
  "total": {
    "n": 0,
    "p50": 0,
    "p95": 0,
    "max": 0
  },
  "steps": []
})");
  // With a filter the repo key appears between days and runs, and its quote must be escaped. An
  // empty report keeps its full shape, with zeros and an empty list.
  EXPECT_EQ(render_json(report("", "a\"b", 1)), R"({
  "days": 1,
  "repo": "a\"b",
  "runs": 0,
  "total": {
    "n": 0,
    "p50": 0,
    "p95": 0,
    "max": 0
  },
  "steps": []
})");
}

// Giving up on a row as soon as its timestamp or repository rules it out must
// never change a result: compare with reading every line in full.
TEST(Stats, StoppingEarlyChangesNothing) {
  const std::int64_t day = 86400;
  std::vector<std::string> lines;
  // Forty-eight lines run through the twelve values of the switch four times each, with ages from
  // 0 to 9 days and a shift of 0, 7 or 14 seconds past the day boundary.
  for (int i = 0; i < 48; ++i) {
    const std::int64_t t = NOW - (i % 10) * day + (i % 3) * 7;
    const std::optional<std::string> repo =
        i % 4 == 0 ? std::nullopt : std::optional<std::string>(i % 4 == 1 ? "app" : "apps");
    std::string line = row(t, 100 + i, {{"s" + std::to_string(i % 5), "check", 10u + i, 0}}, repo);
    // Drops the newline, so that edits at the end touch the closing brace; it is put back when the
    // log is joined.
    line.pop_back();
    const std::string ts = "\"ts\":\"" + format_timestamp(t) + "\",";
    switch (i % 12) {
      case 1:
        line += " trailing";  // invalid, whatever its age
        break;
      case 2:
        line.replace(line.find("\"files\""), 8, "\"files\":-");
        break;
      case 3:
        line = "  " + line;
        break;
      case 4:
        line.replace(7, 4, "20\\u0032");  // an escaped digit in ts
        break;
      case 5:
        // Offset 7 is just past {"ts":" and the ten characters replaced are the date.
        line.replace(7, 10, "1999-99-99");  // unparseable ts
        break;
      case 6:
        line.replace(line.find("\"steps\""), 8, "\"ts\":\"x\",\"steps\"");  // ts twice
        break;
      case 7:  // ts last
        // Moves the pair from the front to just before the closing brace, trading its trailing
        // comma for a leading one. The repository is then met before the timestamp.
        line.erase(1, ts.size());
        line.insert(line.size() - 1, "," + ts.substr(0, ts.size() - 1));
        break;
      case 8: {  // another writer's spacing, outside strings
        std::string spaced;
        bool in_string = false;
        for (const char c : line) {
          spaced += c;
          // Flipped before the test below, so the colons inside a timestamp get no space. This
          // works because no string in these lines holds an escaped quote.
          in_string ^= c == '"';
          if (!in_string && (c == ',' || c == ':')) spaced += ' ';
        }
        line = spaced;
        break;
      }
      case 9:  // a repository of null before ts, as a second writer might put it
        // Lines that reach this case have i % 4 == 1, so they also carry their own repository,
        // app, further on.
        line.insert(1, "\"repo\":null,");
        break;
      default:
        break;
    }
    lines.push_back(line);
  }
  lines.push_back(R"(["2025-03-04T09:12:45Z","app","",0,6,false,[["a","fix",1,0]]])");
  lines.push_back(R"(["2020-03-04T09:12:45Z","app","",0,6,false,[["a","fix",1,0]]])");
  // Two incomplete lines whose timestamps are also too old, one cut after the closing quote and
  // one before it. Whether the age or the syntax stops them, they must add nothing.
  lines.push_back(R"({"ts":"2020-01-01T00:00:00Z")");
  lines.push_back(R"({"ts":"2020-01-01T00:00:00Z)");
  std::string log;
  for (const auto& line : lines) log += line + "\n";

  std::size_t stopped = 0;
  for (const std::uint32_t days : {0u, 1u, 3u, 5u, 9u, 30u}) {
    for (const std::optional<std::string>& repo :
         {std::optional<std::string>(), std::optional<std::string>("app")}) {
      const std::int64_t cutoff = window_cutoff(NOW, days);
      // The reference result: parse the line completely, and only then ask whether the row counts.
      Tally full;
      for (const auto& line : lines) {
        const auto record = parse_run_record(line);
        if (record && row_counts(*record, repo, cutoff)) full.add(*record);
        // Called during parsing with a field and its text; answering false makes the parser give
        // the line up.
        const auto keep = [&](Field field, std::string_view text) {
          return field_counts(field, text, repo, cutoff);
        };
        // Counts only lines that parse in full but are given up with the filter, since a malformed
        // line fails either way.
        stopped += record && !parse_run_record(line, keep);
      }
      EXPECT_EQ(report_over(log, Stats{days, false, repo}, NOW), full.finish(days, repo)) << days;
    }
  }
  // Were this zero, the comparison above would have matched full parses with full parses and shown
  // nothing.
  EXPECT_GT(stopped, 0u);  // rows were given up early
}

TEST(Stats, PrintsOrFailsWithTheRightContext) {
  TempDir dir{"pondrik-stats"};
  const std::string path = dir / "stats.jsonl";
  std::ofstream(path, std::ios::binary) << three_runs() << "caf\xC3(\n";
  // No descriptor stands behind this output, so the error expected below has to come from reading.
  // The log's last line is not valid UTF-8, which fails the whole read despite the three good runs
  // before it, whereas a merely malformed line is skipped.
  Output out(-1);
  const auto unreadable = print_stats(path, Stats{}, NOW, out);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message, "cannot read " + path);

  // Enough steps that the report overflows the output buffer and meets /dev/full.
  std::vector<StepRecord> many;
  for (int i = 0; i < 400; ++i) many.push_back({"step " + std::to_string(i), "check", 1, 0});
  std::ofstream(path, std::ios::binary | std::ios::trunc) << row(NOW, 1, many);
  Fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.valid());
  Output to_full(full.get());
  // Only the second field of Stats differs in meaning between this call and the table below; it
  // selects JSON, and the two forms report a failed write in different words.
  const auto json = print_stats(path, Stats{30, true, std::nullopt}, NOW, to_full);
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().message, "cannot write the report to stdout");
  EXPECT_EQ(json.error().causes.front(), "No space left on device (os error 28)");
  // A fresh output, so that the table does not start with whatever the failed attempt left in the
  // first one's buffer.
  Output to_full_again(full.get());
  const auto table = print_stats(path, Stats{}, NOW, to_full_again);
  ASSERT_FALSE(table);
  EXPECT_EQ(table.error().message, "cannot write to stdout");

  // A log that does not exist counts as empty, not as an error. The short message is still pending
  // in the buffer, which is why the call succeeds even though the descriptor is /dev/full.
  Output missing(full.get());
  ASSERT_TRUE(print_stats(dir / "missing.jsonl", Stats{}, NOW, missing));
  EXPECT_EQ(missing.pending(), "no runs in the last 30 days\n");
}

}  // namespace
}  // namespace pondrik
