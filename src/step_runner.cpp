#include "step_runner.hpp"

#include "builtin_step.hpp"

#include <algorithm>
#include <iterator>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "files.hpp"
#include "process.hpp"
#include "text.hpp"

namespace pondrik {
namespace {

using Clock = std::chrono::steady_clock;
using Ending = StepOutcome::Ending;

// A step's output as it builds up, batch after batch: the text kept so far and
// the line count of everything, kept or not, so truncation stays exact when
// the capture kept only the first lines.
class StepText {
 public:
  void add(std::string_view message) {
    if (message.empty()) return;
    newlines_ += static_cast<std::uint64_t>(std::count(message.begin(), message.end(), '\n'));
    ends_in_newline_ = message.back() == '\n';
    empty_ = false;
    text_.append(message);
  }

  void add(StreamCapture&& stream) {
    if (stream.size == 0) return;
    newlines_ += stream.newlines;
    ends_in_newline_ = stream.ends_in_newline;
    empty_ = false;
    // Decoded one stream at a time, so half a character on each never joins.
    std::string text = stream.ascii || is_valid_utf8(stream.bytes) ? std::move(stream.bytes)
                                                                   : utf8_lossy(stream.bytes);
    if (text_.empty()) {
      text_ = std::move(text);
    } else {
      text_ += text;
    }
  }

  std::uint64_t lines() const { return newlines_ + (empty_ || ends_in_newline_ ? 0 : 1); }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
  std::uint64_t newlines_ = 0;
  bool ends_in_newline_ = false;
  bool empty_ = true;
};

// How a step's batches have ended so far.
class StepEnding {
 public:
  void exited(std::int32_t code) {
    if (exit_ == 0) exit_ = code;
  }
  // A timeout outranks every other ending, since the step had no time left.
  void ended(Ending ending) {
    if (ending_ != Ending::TimedOut) ending_ = ending;
  }
  // A batch after a timeout would have no time left, and after a failed start
  // the next would fail the same way.
  bool stop() const { return ending_ != Ending::Exited; }
  Ending ending() const { return ending_; }
  std::int32_t exit() const { return exit_; }

 private:
  Ending ending_ = Ending::Exited;
  std::int32_t exit_ = 0;
};

void add_exit(int status, StepEnding& ending) {
  const ExitStatus decoded = decode_wait_status(status);
  switch (decoded.kind) {
    case ExitStatus::Kind::Exited:
      ending.exited(decoded.code);
      return;
    case ExitStatus::Kind::Signaled:
      ending.exited(128 + decoded.code);
      return;
    case ExitStatus::Kind::Other:
      break;
  }
  // A status that says neither: the child is not followed any more.
  ending.ended(Ending::Lost);
}

// Runs one batch of the step and adds its output and ending to the step's.
void run_batch(const Step& step, SpawnRequest request, const Limits& limits, StepText& text,
               StepEnding& ending, WarmClient* warm) {
  const std::string& word = step.argv.front();
  spdlog::debug("step `{}`: {}", step.name, fmt::join(request.argv, " "));
  Result<Supervised> run = fail("not served");
  if (warm && step.warm != false) {
    auto served = warm->run(step, request, limits);
    if (served) {
      run = std::move(*served);
    } else {
      spdlog::debug("step `{}`: started, not served: {}", step.name, served.error());
    }
  }
  if (!run) run = run_supervised(request, limits);
  if (!run) {
    text.add(fmt::format("pondrik: cannot run `{}`: {}\n", word, run.error().render()));
    ending.ended(Ending::CouldNotStart);
    return;
  }
  switch (run->ending) {
    case Supervised::Ending::Exited:
      if (run->left_running) {
        text.add(fmt::format("pondrik: `{}` left a process running; stopped reading its output\n",
                             step.name));
      }
      add_exit(run->status, ending);
      break;
    case Supervised::Ending::TimedOut:
      text.add(
          fmt::format("pondrik: `{}` was killed after {}s\n", step.name, step.timeout->count()));
      ending.ended(Ending::TimedOut);
      break;
    case Supervised::Ending::Lost:
      text.add(fmt::format("pondrik: lost track of `{}`: {}\n", step.name, run->error.render()));
      ending.ended(Ending::Lost);
      break;
  }
  text.add(std::move(run->out));
  text.add(std::move(run->err));
}

// A file name as a tool must see it: one that begins with `-` would be read
// as an option.
std::string file_argument(const std::string& file) {
  return file.starts_with('-') ? "./" + file : file;
}

void run_child(const std::string& root, const Step& step, const std::vector<std::string>& files,
               const ToolEnv& env, StepText& text, StepEnding& ending, WarmClient* warm) {
  const std::string& word = step.argv.front();
  const std::string cwd = step.project.empty() ? root : join_path(root, step.project);
  auto program = find_executable(ProgramName{word}, SearchPath{env.path}, WorkDir{cwd});
  if (!program) {
    text.add(fmt::format("pondrik: cannot run `{}`: {}\n", word, program.error().render()));
    ending.ended(Ending::CouldNotStart);
    return;
  }

  SpawnRequest request;
  request.program = std::move(*program);
  request.argv = step.argv;
  request.cwd = cwd;
  request.env.emplace_back("PATH", env.path);
  if (env.virtual_env) request.env.emplace_back("VIRTUAL_ENV", *env.virtual_env);
  request.own_group = true;

  Limits limits;
  limits.max_lines = step.max_output_lines;
  if (step.timeout) limits.deadline = deadline_after(Clock::now(), *step.timeout);

  if (!step.pass_files || files.empty()) {
    run_batch(step, std::move(request), limits, text, ending, warm);
    return;
  }
  std::vector<std::string> arguments;
  arguments.reserve(files.size());
  for (const auto& file : files) {
    arguments.push_back(file_argument(std::string(relative_to(step.project, file))));
  }
  // As xargs does: as many runs as the system's argument limit requires, one
  // after another, under the one deadline.
  for (const auto& [first, last] : split_into_batches(arguments, argument_room(request))) {
    SpawnRequest batch = request;
    batch.argv.insert(batch.argv.end(), std::make_move_iterator(arguments.begin() + first),
                      std::make_move_iterator(arguments.begin() + last));
    run_batch(step, std::move(batch), limits, text, ending, warm);
    if (ending.stop() || pondrik::stop_requested()) break;
  }
}

}  // namespace

const ToolEnv& ToolRunner::env_for(const Step& step) const {
  const auto found = envs_.find(step.project);
  return found == envs_.end() ? env_ : found->second;
}

StepOutcome ToolRunner::run(const Step& step, const std::vector<std::string>& files, Phase phase) {
  const ToolEnv& env = env_for(step);
  if (phase != Phase::Fix) {
    StepOutcome outcome = run_step(root_, step, files, env, phase, &facts_, warm_.get());
    // A built-in check never writes: looking for what it changed would only
    // cost a look at every file, and could blame it for a tool's write.
    if (step.builtin) return outcome;
    std::lock_guard lock(checked_mutex_);
    if (before_checks_) {
      // Checks run side by side: a change is put on the first one to end
      // after it, which is the one that made it unless two checks write.
      last_checked_ =
          snapshot_after(last_checked_ ? *last_checked_ : *before_checks_, facts_.file_bytes());
      for (auto& file : changed_between(*before_checks_, *last_checked_)) {
        if (claimed_.insert(file).second) outcome.rewrote.push_back(std::move(file));
      }
    }
    return outcome;
  }
  // A built-in knows what it rewrote: no snapshot needs to find out, and the
  // last one still holds for every file it left alone.
  if (step.builtin) {
    StepOutcome outcome = run_step(root_, step, files, env, phase, &facts_, warm_.get());
    if (!outcome.rewrote.empty()) last_fixed_.reset();
    return outcome;
  }
  // What the files looked like before, to name those the fixer rewrote.
  Snapshot before = last_fixed_ && last_fixed_->files == files
                        ? std::move(*last_fixed_)
                        : take_snapshot(root_, files, clock_file_, facts_.file_bytes());
  last_fixed_.reset();
  StepOutcome outcome = run_step(root_, step, files, env, phase, &facts_, warm_.get());
  Snapshot after = snapshot_after(before, facts_.file_bytes());
  outcome.rewrote = changed_between(before, after);
  last_fixed_ = std::move(after);
  return outcome;
}

std::vector<StepOutcome> ToolRunner::run_builtins(const std::vector<BuiltinRun>& runs,
                                                  Phase phase) {
  auto outcomes = run_builtin_steps(root_, runs, phase, facts_);
  // What a built-in fixer rewrote is no longer what the last look saw.
  if (phase == Phase::Fix && std::any_of(outcomes.begin(), outcomes.end(),
                                         [](const StepOutcome& o) { return !o.rewrote.empty(); })) {
    last_fixed_.reset();
  }
  return outcomes;
}

void ToolRunner::checks_starting(const std::vector<std::string>& files) {
  facts_.fresh();
  std::lock_guard lock(checked_mutex_);
  // What the last fixer left is what the checks find: nothing else writes
  // the files in between.
  before_checks_ = last_fixed_ && last_fixed_->files == files
                       ? *last_fixed_
                       : take_snapshot(root_, files, clock_file_, facts_.file_bytes());
  last_checked_.reset();
  claimed_.clear();
}

void ToolRunner::keep_warm(const std::string& common_dir, std::vector<Step> steps) {
  if (!warm_wanted()) {
    spdlog::debug("tool servers are off (PONDRIK_WARM)");
    return;
  }
  auto server = shipped_server();
  if (!server) {
    spdlog::debug("tool servers are off: no share/pondrik/warm_server.py beside this binary");
    return;
  }
  warm_ = std::make_unique<WarmClient>(common_dir, std::move(*server), std::move(steps));
}

int ToolRunner::stop_requested() const {
  return pondrik::stop_requested();
}

StepOutcome run_step(const std::string& root, const Step& step,
                     const std::vector<std::string>& files, const ToolEnv& env, Phase phase,
                     CommitFactsReader* facts, WarmClient* warm) {
  if (step.builtin) {
    if (facts) return run_builtin_step(root, step, files, phase, *facts);
    CommitFactsReader own(root);
    return run_builtin_step(root, step, files, phase, own);
  }
  const auto started = Clock::now();
  StepOutcome outcome;
  outcome.name = step.name;
  outcome.phase = phase;
  StepText text;
  StepEnding ending;
  run_child(root, step, files, env, text, ending, warm);
  outcome.elapsed = Clock::now() - started;
  outcome.exit = ending.exit();
  outcome.ending = ending.ending();
  const std::uint64_t lines = text.lines();
  outcome.output = step.max_output_lines
                       ? truncate_counted(text.take(), lines, *step.max_output_lines)
                       : text.take();
  if (!step.project.empty() && step.pass_files) {
    outcome.output = paths_from_top(outcome.output, step.project, files);
  }
  spdlog::debug("step `{}`: exit {}{} after {:.3f}s", step.name, logged_exit(outcome),
                outcome.ending == Ending::TimedOut ? " (timed out)" : "",
                std::chrono::duration<double>(outcome.elapsed).count());
  return outcome;
}

std::string paths_from_top(std::string_view output, std::string_view dir,
                           const std::vector<std::string>& given) {
  std::set<std::string_view> names;
  for (const auto& file : given) names.insert(relative_to(dir, file));
  std::string out;
  out.reserve(output.size());
  std::size_t pos = 0;
  while (pos < output.size()) {
    std::size_t end = output.find('\n', pos);
    end = end == std::string_view::npos ? output.size() : end + 1;
    const std::string_view line = output.substr(pos, end - pos);
    const std::size_t colon = line.find(':');
    const std::string_view head = line.substr(0, colon);
    // `./-x.py` is how a name beginning with a dash was given.
    const std::string_view name = head.starts_with("./") ? head.substr(2) : head;
    if (colon != std::string_view::npos && names.contains(name)) {
      out.append(dir);
      out += '/';
      out.append(name);
      out.append(line.substr(colon));
    } else {
      out.append(line);
    }
    pos = end;
  }
  return out;
}

std::string truncate_counted(std::string text, std::uint64_t lines, std::uint64_t max_lines) {
  if (lines <= max_lines) return text;

  // Every kept line ends in a newline: only the last line of all can lack one.
  std::string kept;
  std::size_t pos = 0;
  for (std::uint64_t i = 0; i < max_lines && pos < text.size(); ++i) {
    std::size_t newline = text.find('\n', pos);
    if (newline == std::string::npos) newline = text.size();
    std::string_view line(text.data() + pos, newline - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    kept.append(line);
    kept += '\n';
    pos = newline + 1;
  }
  return fmt::format("{}... ({} lines truncated)\n", kept, lines - max_lines);
}

Clock::time_point deadline_after(Clock::time_point now, std::chrono::seconds timeout) {
  if (timeout <= std::chrono::seconds::zero()) return now;
  const auto room =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
  if (timeout >= room) return Clock::time_point::max();
  return now + timeout;
}

}  // namespace pondrik
