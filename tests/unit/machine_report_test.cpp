// The reports for machines: GitHub's workflow commands and step summary
// against recorded texts, the JSON document and the SARIF log by their fields.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "machine_report.hpp"

namespace pondrik {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The elapsed time is the same 12 ms for all outcomes, and the JSON test expects it as `time_ms`.
// Project, cached flag and rewritten files keep their defaults until the caller sets them.
StepOutcome outcome(std::string name, Phase phase, int exit, std::string output,
                    std::vector<std::string> given) {
  StepOutcome o;
  o.name = std::move(name);
  o.phase = phase;
  o.exit = exit;
  o.output = std::move(output);
  o.given = std::move(given);
  o.elapsed = 12ms;
  return o;
}

// A failing flake8 in the top project, a failing mypy in `api`, a passing
// check, a remembered one and a skipped one.
RunReport sample_run() {
  // Order matters here: the lines below change outcomes by index, and the tests index the reports
  // in the same order. Two lines of the flake8 output look like workflow commands, one of them
  // after leading spaces.
  std::vector<StepOutcome> outcomes = {
      outcome("black", Phase::Fix, 0, "", {"a.py", "api/b.py"}),
      outcome("flake8", Phase::Check, 1,
              "a.py:1:1: F401 'os' imported but unused\n"
              "a.py:2:80: E501 line too long (100% > 79, see: docs)\n"
              "::warning::not a command of ours\n"
              "  ::add-mask::nor this\n",
              {"a.py"}),
      outcome("api: mypy", Phase::Check, 1,
              "b.py:3: error: Incompatible types  [assignment]\n"
              "Found 1 error in 1 file (checked 1 source file)\n",
              {"api/b.py"}),
      outcome("pyflakes", Phase::Check, 0, "", {"a.py"}),
  };
  // mypy's output names `b.py`, relative to its project; the reports must put the project in front
  // and say `api/b.py`.
  outcomes[2].project = "api";
  outcomes.push_back(outcomes[3]);
  outcomes.back().name = "isort";
  outcomes.back().cached = true;
  outcomes[0].rewrote = {"a.py"};
  RunReport run;
  run.kind = "all-files";
  run.files = 2;
  run.time_ms = 340;
  run.exit_status = 1;
  run.report = "== flake8 failed ==\n...";
  // `ty` has no outcome, so it is reported as skipped, as is `bandit` from the next list. Five
  // outcomes and these two make the seven steps of the JSON test.
  run.steps = step_reports(outcomes, {"black", "flake8", "api: mypy", "pyflakes", "isort", "ty"},
                           {"bandit"}, "/repo");
  run.diffs = {FixerDiff{{"black"}, {"a.py"}, "diff --git a/a.py b/a.py\n"}};
  return run;
}

TEST(MachineReport, GithubCommandsInGroups) {
  // The steps that did not fail leave no group. Lines that parse as findings become annotations
  // and the rest is echoed, with a dot in front where GitHub would obey it. `%` is escaped in a
  // message, but a colon only in a property such as the title.
  EXPECT_EQ(github_commands(sample_run()),
            "::group::flake8 failed\n"
            "::error file=a.py,line=1,col=1,title=flake8::F401 'os' imported but unused\n"
            "::error file=a.py,line=2,col=80,title=flake8::E501 line too long (100%25 > 79, "
            "see: docs)\n"
            ".::warning::not a command of ours\n"
            ".  ::add-mask::nor this\n"
            "::endgroup::\n"
            "::group::api: mypy failed\n"
            "::error file=api/b.py,line=3,title=api%3A mypy::Incompatible types  [assignment]\n"
            "Found 1 error in 1 file (checked 1 source file)\n"
            "::endgroup::\n");
}

TEST(MachineReport, GithubCommandEscapesItsProperties) {
  // Column 0 means that the column is unknown, so `col` is left out.
  Finding f{"dir,with:odd/x.py", 4, 0, Finding::Level::Note, "", "two\nlines"};
  EXPECT_EQ(github_command(f, "s"),
            "::notice file=dir%2Cwith%3Aodd/x.py,line=4,title=s::two%0Alines\n");
}

TEST(MachineReport, GithubStepSummary) {
  EXPECT_EQ(github_summary(sample_run()),
            "pondrik: blocked by `flake8` failed, `api: mypy` failed\n"
            "\n"
            "| Step | File | Line | Column | Level | Message |\n"
            "|---|---|---|---|---|---|\n"
            "| flake8 | `a.py` | 1 | 1 | error | F401 'os' imported but unused |\n"
            "| flake8 | `a.py` | 2 | 80 | error | E501 line too long (100% > 79, see: docs) |\n"
            "| api: mypy | `api/b.py` | 3 |  | error | Incompatible types  [assignment] |\n"
            "\n");
  // With no failed step, the changed files are the reason for the block. The pipe in `b|c.py` is
  // escaped because it would split a Markdown table cell.
  RunReport fixed;
  fixed.fixed = {"a.py", "b|c.py"};
  EXPECT_EQ(github_summary(fixed), "pondrik: blocked: the fixers changed a.py and b\\|c.py\n\n");
  RunReport passed;
  passed.verdict = "run ok (1 py file, 0.1s): flake8 passed";
  EXPECT_EQ(github_summary(passed), "pondrik: run ok (1 py file, 0.1s): flake8 passed\n\n");
}

TEST(MachineReport, JsonDocument) {
  const json doc = json::parse(json_report(sample_run()));
  EXPECT_EQ(doc["kind"], "all-files");
  EXPECT_EQ(doc["exit_status"], 1);
  EXPECT_TRUE(doc["verdict"].is_null());
  // This must stop the test on failure, since the constant document is indexed up to 6 below and
  // nlohmann's `operator[]` does not check that.
  ASSERT_EQ(doc["steps"].size(), 7u);
  std::vector<std::string> endings;
  for (const auto& s : doc["steps"]) endings.push_back(s["ending"]);
  EXPECT_EQ(endings, (std::vector<std::string>{"passed", "failed", "failed", "passed", "cached",
                                               "skipped", "skipped"}));
  const json& black = doc["steps"][0];
  EXPECT_EQ(black["phase"], "fix");
  EXPECT_EQ(black["files_rewritten"], json::array({"a.py"}));
  EXPECT_EQ(black["blocking"], false);
  const json& mypy = doc["steps"][2];
  EXPECT_EQ(mypy["project"], "api");
  EXPECT_EQ(mypy["blocking"], true);
  EXPECT_EQ(mypy["exit"], 1);
  EXPECT_EQ(mypy["time_ms"], 12);
  EXPECT_EQ(mypy["files_given"], json::array({"api/b.py"}));
  // An unknown column is null, not 0. The code is taken from the brackets at the end, which also
  // stay in the message.
  EXPECT_EQ(mypy["findings"],
            json::parse(R"([{"path":"api/b.py","line":3,"column":null,"level":"error",
                           "code":"assignment","message":"Incompatible types  [assignment]"}])"));
  EXPECT_EQ(doc["steps"][6]["name"], "bandit");
  EXPECT_TRUE(doc["steps"][6]["phase"].is_null());
  EXPECT_EQ(doc["diffs"][0]["fixers"], json::array({"black"}));
}

TEST(MachineReport, JsonOutputIsBoundedAtACharacter) {
  RunReport run;
  // The limit falls between the two bytes of the last character, so that character is dropped
  // whole and one byte of the limit stays unused. `output_bytes` still counts the full text, ten
  // bytes more than the limit.
  std::string output = std::string(JSON_OUTPUT_BYTES - 1, 'x') + "\xC3\xA9 and more";
  run.steps = step_reports({outcome("big", Phase::Check, 1, output, {})}, {}, {}, "/repo");
  const json doc = json::parse(json_report(run));
  EXPECT_EQ(doc["steps"][0]["output"].get<std::string>(), std::string(JSON_OUTPUT_BYTES - 1, 'x'));
  EXPECT_EQ(doc["steps"][0]["output_bytes"], output.size());
}

TEST(MachineReport, SarifRunPerStepWithLocations) {
  const json doc = json::parse(sarif_report(sample_run(), "/repo dir"));
  EXPECT_EQ(doc["version"], "2.1.0");
  // Skipped and remembered steps did not run.
  ASSERT_EQ(doc["runs"].size(), 4u);
  const json& flake8 = doc["runs"][1];
  EXPECT_EQ(flake8["tool"]["driver"]["name"], "flake8");
  EXPECT_EQ(flake8["tool"]["driver"]["rules"], json::parse(R"([{"id":"F401"},{"id":"E501"}])"));
  // The space is percent-encoded, and the final slash makes `a.py` resolve inside the directory
  // instead of replacing its last part.
  EXPECT_EQ(flake8["originalUriBaseIds"]["%SRCROOT%"]["uri"], "file:///repo%20dir/");
  EXPECT_EQ(flake8["results"][1]["locations"][0]["physicalLocation"],
            json::parse(R"({"artifactLocation":{"uri":"a.py","uriBaseId":"%SRCROOT%"},
                            "region":{"startLine":2,"startColumn":80}})"));
  EXPECT_EQ(flake8["invocations"][0]["exitCode"], 1);
  EXPECT_EQ(doc["runs"][2]["results"][0]["ruleId"], "assignment");
  EXPECT_EQ(doc["runs"][2]["properties"]["project"], "api");
}

}  // namespace
}  // namespace pondrik
