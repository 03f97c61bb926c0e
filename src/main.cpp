// Entry point: parse the command line, install the logger, settle the start
// directory, run one subcommand and turn its outcome into the exit status. This
// is the only place that prints an error.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <CLI/CLI.hpp>

#include "error.hpp"
#include "files.hpp"
#include "git.hpp"
#include "guide.hpp"
#include "install.hpp"
#include "log_filter.hpp"
#include "migrate.hpp"
#include "output.hpp"
#include "runner.hpp"
#include "stats.hpp"
#include "text.hpp"
#include "warm_server.hpp"

namespace pondrik {
namespace {

// The dash is spelled as UTF-8 bytes, so the text does not depend on the encoding the source is
// read in.
constexpr const char* ABOUT =
    "A small, fast pre-commit hook runner for Python repos \xE2\x80\x94 silent until there's "
    "something to say";
constexpr const char* LOG_ENV = "PONDRIK_LOG";

constexpr const char* RUN_SHORT =
    "Run the pre-commit hook. This is also what a bare `pondrik` does";
constexpr const char* RUN_LONG =
    "Configuration is [tool.pondrik] in the repo's pyproject.toml, with a personal\n"
    "overlay at .git/hooks.local.toml layered on top:\n"
    "\n"
    "  check / fix               replace that list entirely\n"
    "  extend_check / extend_fix append to the repo's list\n"
    "  scalar keys (log, ...)    the overlay wins\n"
    "  exclude                   glob patterns of files no step is given; both lists add up\n"
    "  PONDRIK_SKIP=\"a,b\"        drops steps by name, for one run only\n"
    "\n"
    "Focused runs never touch the index; like --all-files they exit 1 when a\n"
    "check fails or a fixer changed a file:\n"
    "\n"
    "  pondrik run --files a.py src/         those files (a directory: its tracked ones)\n"
    "  pondrik run --from-ref A --to-ref B   the files B changed since it left A\n"
    "  pondrik run black mypy                only the named steps (before --files)";
constexpr const char* GUIDE_SHORT = "Print setup, triage or tune instructions for this repository";
constexpr const char* GUIDE_LONG =
    "Print setup, triage or tune instructions for this repository\n"
    "\n"
    "With no topic, prints `setup` when pondrik is not wired into the directory it is pointed "
    "at and `triage` when it is; `tune` is never auto-selected. That directory is `--root` when "
    "given and the current one otherwise; detection looks at it alone and never walks up, so "
    "point this at the repository root.";

struct Run {
  RunRequest request;
};
struct Install {
  InstallOptions options;
};
// Empty, because the type alone tells dispatch which case to run.
struct Uninstall {};
struct StatsCmd {
  Stats stats;
};
struct GuideCmd {
  // Empty when no topic was named; print_guide then gets no topic and makes the choice.
  std::optional<Topic> topic;
};
struct Migrate {
  bool write = false;  // into pyproject.toml instead of stdout
};
struct Warm {
  WarmAction action = WarmAction::Status;
};
using Command = std::variant<Run, Install, Uninstall, StatsCmd, GuideCmd, Migrate, Warm>;

// What the command line asked for. An empty `root` means the option was not given, which dispatch
// treats differently from a root that names the current directory; an empty `command` means no
// subcommand, and dispatch then runs the hook.
struct Cli {
  bool verbose = false;
  std::optional<std::string> root;
  std::optional<Command> command;
};

// Shows the long help of `run` and `guide` on their own help pages, in place of
// the short line the command list uses.
class Formatter : public CLI::Formatter {
 public:
  std::string make_description(const CLI::App* app) const override {
    // These names must match the ones passed to add_subcommand in add_run and add_guide. A command
    // renamed in one place only would quietly fall back to its short line.
    if (app->get_name() == "run") return std::string(RUN_LONG) + "\n\n";
    if (app->get_name() == "guide") return std::string(GUIDE_LONG) + "\n\n";
    return CLI::Formatter::make_description(app);
  }
};

// Strictly decimal: CLI11 alone would read 0x10, 010 (octal), +5 and negative
// values wrapped around.
std::string decimal_only(std::string& value) {
  // CLI11 takes a returned text as the error message and an empty one as acceptance; the value is
  // changed in place.
  if (value.empty()) return "DAYS must be a decimal number";
  for (char c : value) {
    if (c < '0' || c > '9') return "DAYS must be a decimal number, not " + value;
  }
  // Leading zeros go, so that the later conversion cannot take the number for octal: `010` becomes
  // `10`, and `000`, which has no other digit, becomes `0`. Whether the number fits is left to
  // that conversion.
  const auto first = value.find_first_not_of('0');
  value = first == std::string::npos ? "0" : value.substr(first);
  return {};
}

// When `exit` is set, main returns it at once, before there is a logger, and `cli` is not looked
// at.
struct Parsed {
  Cli cli;
  std::optional<int> exit;  // set when the parser already decided the outcome
};

// The shapes git and people use most, answered without building the parser:
// git runs the shim's `pondrik run` on every commit, and the parser's set-up
// alone costs more than the rest of start-up. Anything else takes the full road.
std::optional<Parsed> parse_common_shapes(int argc, char** argv) {
  const std::string_view first = argc > 1 ? argv[1] : "";
  // Only the exact shapes match: `pondrik run mypy` and `pondrik -v` have an argument more or a
  // different one and go to the parser. A default Run has to mean the same here as what add_run's
  // callback builds when no option was given, so a new option with another default must keep the
  // two alike.
  if (argc == 1 || (argc == 2 && first == "run")) {
    Parsed parsed;
    parsed.cli.command = Run{};
    return parsed;
  }
  if (argc == 2 && (first == "--version" || first == "-V")) {
    Parsed parsed;
    parsed.exit = 0;
    // PONDRIK_VERSION has to be a string literal, since it is joined to its neighbours at compile
    // time. The version flag in configure() carries the same text, so change both together.
    std::fputs("pondrik " PONDRIK_VERSION "\n", stdout);
    std::fflush(stdout);
    return parsed;
  }
  return std::nullopt;
}

// One subcommand added to the parser: the command it stands for, read once the
// command line parsed.
struct Subcommand {
  // Owned by the parser, so a Subcommand must not outlive the CLI::App it was added to.
  CLI::App* app;
  std::function<Command()> command;
};

// A flag given at most once, and never with a value.
CLI::Option* single_flag(CLI::App* app, const std::string& name, bool& value,
                         const std::string& description) {
  // Throw makes a second use a usage error, and disable_flag_override refuses forms such as
  // `--json=false`. The parser writes to `value` later, while parsing, so the referenced bool has
  // to live until then.
  return app->add_flag(name, value, description)
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
      ->disable_flag_override();
}

Subcommand add_run(CLI::App& app) {
  auto* run = app.add_subcommand("run", RUN_SHORT);
  struct Args {
    bool all_files = false;
    bool no_cache = false;
    Run command;
    CLI::Option* files = nullptr;
    CLI::Option* from = nullptr;
    std::string hook;
    std::string message_file;
    bool json = false;
    std::string format;
    bool show_diff = false;
    bool no_diff = false;
  };
  // The parser writes into these fields after this function has returned. They therefore live on
  // the heap, and the returned callback holds a share that keeps them, and the reference below,
  // valid until the command is read.
  auto args = std::make_shared<Args>();
  RunRequest& request = args->command.request;
  run->add_option("STEP", request.steps, "Run only these steps (fixers or checks), by name")
      ->type_name("");
  auto* all =
      single_flag(run, "--all-files", args->all_files,
                  "Check every tracked .py/.pyi file instead of the staged ones, without "
                  "touching the index. Exits 1 when a check fails or a fixer changed a file");
  // Takes every plain argument that follows, at least one. That is why step names go first: in
  // `run black --files a.py` black is a step, while in `run --files a.py black` it is a path.
  args->files =
      run->add_option("--files", request.paths,
                      "Check these .py/.pyi files (a directory: the tracked ones under it), "
                      "as --all-files does")
          ->type_name("PATH")
          ->expected(1, -1)
          ->excludes(all);
  args->from = run->add_option("--from-ref", request.from_ref,
                               "With --to-ref: check the .py/.pyi files changed since TO-REF left "
                               "FROM-REF, as --all-files does")
                   ->type_name("REF")
                   ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
                   ->excludes(all)
                   ->excludes(args->files);
  auto* to = run->add_option("--to-ref", request.to_ref,
                             "The end of the --from-ref range, as checked out in the work tree")
                 ->type_name("REF")
                 ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  // Each end of the range requires the other, so half a range is a usage error. These links can
  // only be made once both options exist.
  args->from->needs(to);
  to->needs(args->from);
  single_flag(run, "--no-cache", args->no_cache,
              "Run every step, even one whose success on the same input is remembered");
  // The callback replaces the scope for either hook. Excluding the other scope options turns a
  // choice that would be silently lost into a usage error; `--to-ref` is covered because it needs
  // `--from-ref`.
  auto* hook = run->add_option("--hook", args->hook,
                               "Run as git's commit-msg or pre-push hook (the shims install "
                               "writes pass this): the steps of that stage")
                   ->type_name("NAME")
                   ->check(CLI::IsMember({"commit-msg", "pre-push"}))
                   ->excludes(all)
                   ->excludes(args->files)
                   ->excludes(args->from);
  // Kept so that --format can exclude it: the JSON document and the SARIF log each claim stdout
  // for themselves.
  auto* json = single_flag(run, "--json", args->json,
                           "Print one JSON document for the whole run on stdout: each step, its "
                           "findings and output, the fixers' diff, the verdict (the report goes "
                           "to stderr only with -v)");
  run->add_option("--format", args->format,
                  "How to report: plain, github (workflow commands and step summary; the "
                  "default when GITHUB_ACTIONS=true) or sarif (a SARIF 2.1.0 log on stdout)")
      ->type_name("FORMAT")
      ->check(CLI::IsMember({"plain", "github", "sarif"}))
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
      ->excludes(json);
  // Kept for the exclusion below. As only one of the two flags can be given, the order in which
  // the callback tests them does not matter.
  auto* show = single_flag(run, "--show-diff", args->show_diff,
                           "Show what the fixers changed as a diff, also in a commit's hook");
  single_flag(run, "--no-diff", args->no_diff,
              "Do not show what the fixers changed (shown by default when --all-files, "
              "--files or --from-ref fails because a fixer changed files)")
      ->excludes(show);
  run->add_option("--message-file", args->message_file,
                  "With --hook commit-msg: the file holding the commit message")
      ->type_name("PATH")
      ->needs(hook);
  // Called after parsing. It works on a copy, so the parsed arguments stay as they were; steps,
  // paths and both refs are already in the request because their options were bound to it
  // directly.
  return {run, [args] {
            Run command = args->command;
            RunRequest& r = command.request;
            using Scope = RunRequest::Scope;
            // The options exclude one another, so at most one test holds. Named steps do not alter
            // the scope: `pondrik run mypy` stays Staged, with mypy in `steps`.
            r.scope = args->all_files        ? Scope::AllFiles
                      : args->files->count() ? Scope::Files
                      : args->from->count()  ? Scope::Range
                                             : Scope::Staged;
            r.no_cache = args->no_cache;
            r.json = args->json;
            // Without --format the string is empty and none of the three lines applies, so the
            // request keeps its default and the choice is made later.
            if (args->format == "plain") r.format = RunRequest::Format::Plain;
            if (args->format == "github") r.format = RunRequest::Format::Github;
            if (args->format == "sarif") r.format = RunRequest::Format::Sarif;
            // Touched only when a flag was given; otherwise the request's default stands and the
            // rule described under --no-diff can apply.
            if (args->show_diff) r.show_diff = true;
            if (args->no_diff) r.show_diff = false;
            // Comes after the scope was set above, because a hook's own scope has to win. `paths`
            // then holds exactly one entry, the message file, with git's usual place for it when
            // no file was named.
            if (args->hook == "commit-msg") {
              r.stage = Stage::CommitMsg;
              r.scope = Scope::Message;
              r.paths = {args->message_file.empty() ? ".git/COMMIT_EDITMSG" : args->message_file};
            } else if (args->hook == "pre-push") {
              r.stage = Stage::PrePush;
              r.scope = Scope::Push;
            }
            return Command{command};
          }};
}

Subcommand add_install(CLI::App& app) {
  auto* install = app.add_subcommand(
      "install", "Write the hooks/pre-commit shim and point git at it. Idempotent");
  // The options are bound straight to the command's own fields, so the callback has nothing to
  // translate and returns a copy.
  auto args = std::make_shared<Install>();
  single_flag(install, "--keep-hooks", args->options.keep_hooks,
              "Link the hooks that core.hooksPath=hooks switches off into hooks/, so they keep "
              "running");
  single_flag(install, "--force", args->options.force,
              "Point core.hooksPath at hooks even when it already points elsewhere");
  return {install, [args] { return Command{*args}; }};
}

Subcommand add_uninstall(CLI::App& app) {
  auto* uninstall = app.add_subcommand(
      "uninstall",
      "Unset core.hooksPath and take back what install carried over. A committed shim stays");
  return {uninstall, [] { return Command{Uninstall{}}; }};
}

Subcommand add_stats(CLI::App& app) {
  auto* stats = app.add_subcommand(
      "stats", "Summarise the timing log: per-step n / p50 / p95 / max, in milliseconds");
  struct Args {
    StatsCmd command;
    std::string repo;
    CLI::Option* repo_given = nullptr;
    std::string project;
    CLI::Option* project_given = nullptr;
  };
  auto args = std::make_shared<Args>();
  // The transform sees the text before it is converted to a number, so `--days 007` arrives as 7.
  // capture_default_str shows the present value of the field in the help, which keeps the two from
  // drifting apart.
  stats->add_option("--days", args->command.stats.days, "How far back to look")
      ->type_name("DAYS")
      ->transform(CLI::Validator(decimal_only, "", "decimal"))
      ->capture_default_str()
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  single_flag(stats, "--json", args->command.stats.json, "Emit JSON instead of a table");
  single_flag(stats, "--all", args->command.stats.all,
              "Count every run, not only commits' (--all-files, --files, --from-ref and named "
              "steps too)");
  args->repo_given =
      stats
          ->add_option("--repo", args->repo,
                       "Only count runs from this repository. Useful when `log` points at a shared "
                       "path outside the repo")
          ->type_name("REPO")
          ->check(CLI::Validator(
              [](const std::string& v) {
                return is_valid_utf8(v) ? std::string() : std::string("REPO must be UTF-8 text");
              },
              "", "utf8"))
          ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  args->project_given =
      stats
          ->add_option("--project", args->project,
                       "Only count the steps of this project: its directory from the top (`.` "
                       "for the top)")
          ->type_name("DIR")
          ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  return {stats, [args] {
            StatsCmd command = args->command;
            // Filled only when the option was given, judged by its count and not by the text, so
            // that no filter and an empty one remain different things.
            if (args->repo_given->count()) command.stats.repo = args->repo;
            if (args->project_given->count()) command.stats.project = args->project;
            return Command{command};
          }};
}

Subcommand add_guide(CLI::App& app) {
  auto* guide = app.add_subcommand("guide", GUIDE_SHORT);
  struct Args {
    std::string topic;
    CLI::Option* given = nullptr;
  };
  auto args = std::make_shared<Args>();
  args->given = guide
                    ->add_option("topic", args->topic,
                                 "Which instructions to print. Omit to let pondrik choose")
                    ->type_name("TOPIC")
                    ->check(CLI::IsMember({"setup", "triage", "tune"}));
  guide->footer(
      "TOPIC values:\n"
      "  setup   pondrik is not wired into this repository yet\n"
      "  triage  A run blocked a commit; what to do with it\n"
      "  tune    Config keys, phases and the timing log");
  return {
      guide, [args] {
        GuideCmd command;
        if (args->given->count()) {
          const std::string& t = args->topic;
          // The check on the option lets only three words through, so whatever is neither setup
          // nor triage is tune. A new topic needs a branch here as well as an entry in that check.
          command.topic = t == "setup" ? Topic::Setup : t == "triage" ? Topic::Triage : Topic::Tune;
        }
        return Command{command};
      }};
}

Subcommand add_migrate(CLI::App& app) {
  auto* migrate = app.add_subcommand(
      "migrate", "Print the [tool.pondrik] table for the hooks of .pre-commit-config.yaml");
  auto args = std::make_shared<Migrate>();
  single_flag(migrate, "--write", args->write,
              "Add the table to pyproject.toml, keeping the rest of the file as it is. Refuses a "
              "pyproject.toml that already has [tool.pondrik]");
  return {migrate, [args] { return Command{*args}; }};
}

Subcommand add_warm(CLI::App& app) {
  auto* warm = app.add_subcommand(
      "warm", "List the servers that keep this clone's Python tools imported, or stop them");
  // Holds the default beforehand; the parser overwrites it only when an action is given, so a bare
  // `pondrik warm` lists the servers.
  auto action = std::make_shared<std::string>("status");
  warm->add_option("action", *action, "`status` (the default) or `stop`")
      ->type_name("status|stop")
      ->check(CLI::IsMember({"status", "stop"}));
  return {warm, [action] {
            return Command{Warm{*action == "stop" ? WarmAction::Stop : WarmAction::Status}};
          }};
}

// `pondrik help [COMMAND]`: answered by the parser itself, never dispatched.
struct Help {
  CLI::App* app;
  // Empty when no command was named, which asks for the general page.
  std::shared_ptr<std::string> topic;
};

Help add_help(CLI::App& app) {
  auto* help =
      app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  auto topic = std::make_shared<std::string>();
  // This list repeats the names of the subcommands and must follow them: a name missing here is
  // refused, and one without a subcommand would make the lookup in parse_command_line throw.
  help->add_option("command", *topic, "The subcommand whose help to print")
      ->type_name("COMMAND")
      ->check(CLI::IsMember(
          {"run", "install", "uninstall", "stats", "guide", "migrate", "warm", "help"}));
  return {help, topic};
}

// The parser's own settings: help pages, version, how a usage error reads.
std::shared_ptr<Formatter> configure(CLI::App& app) {
  // Shared with the failure callback below, which needs it to print a usage line when parsing has
  // failed.
  auto formatter = std::make_shared<Formatter>();
  app.formatter(formatter);
  app.set_version_flag("-V,--version", "pondrik " PONDRIK_VERSION);
  // None is allowed, so that `pondrik -v` still runs the hook. No more than one is, so at most one
  // command is ever read back.
  app.require_subcommand(0, 1);
  // A usage error says what was wrong, then how the command is used.
  app.failure_message([formatter](const CLI::App* failed, const CLI::Error& e) -> std::string {
    // The usage of the subcommand being parsed, when there is one.
    const auto selected = failed->get_subcommands();
    // An error found before a subcommand was recognised shows the usage of pondrik itself; one
    // inside `stats` shows that of `pondrik stats`.
    const CLI::App* shown = selected.empty() ? failed : selected.front();
    const std::string name = selected.empty() ? "pondrik" : "pondrik " + shown->get_name();
    return fmt::format("error: {}\n\n{}\nFor more information, try '--help'.\n", e.what(),
                       formatter->make_usage(shown, name));
  });
  // Subcommands created after this inherit it, so -v and --root may follow the
  // subcommand name.
  app.fallthrough();
  return formatter;
}

Parsed parse_command_line(int argc, char** argv) {
  if (auto common = parse_common_shapes(argc, argv)) return std::move(*common);
  Parsed parsed;
  Cli& cli = parsed.cli;

  CLI::App app(ABOUT, "pondrik");
  // Has to come before the subcommands are added. They take over the formatter when they are
  // created, and would otherwise show the short line on the pages of `run` and `guide`.
  configure(app);
  single_flag(&app, "-v,--verbose", cli.verbose,
              fmt::format("Raise the default log level to `debug` (`{}` still wins)", LOG_ENV));
  std::string root;
  auto* root_opt =
      app.add_option("--root", root,
                     "Where to start looking for the repository. Defaults to the current directory")
          ->type_name("ROOT")
          ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  // The initialisers run from left to right, which is also the order of the commands in the help.
  // The entries point into `app`, so both live and end in this function.
  const Subcommand subcommands[] = {add_run(app),   add_install(app), add_uninstall(app),
                                    add_stats(app), add_guide(app),   add_migrate(app),
                                    add_warm(app)};
  // Kept out of the array because it stands for no Command.
  const Help help = add_help(app);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 also reports --help and --version by throwing, and exit() prints those to stdout and
    // real errors to stderr. Its many error codes are folded into 2, the status main gives to
    // errors other than a refusal.
    const int code = app.exit(e, std::cout, std::cerr);
    std::cout.flush();
    parsed.exit = code == static_cast<int>(CLI::ExitCodes::Success) ? 0 : 2;
    return parsed;
  }

  if (help.app->parsed()) {
    // App::help() would show the page of the selected subcommand, `help` itself.
    std::cout << (help.topic->empty()
                      ? app.get_formatter()->make_help(&app, "pondrik", CLI::AppFormatMode::Normal)
                      : app.get_subcommand(*help.topic)->help("pondrik"));
    std::cout.flush();
    parsed.exit = 0;
    return parsed;
  }

  // An absent --root must stay empty and not become an empty path, since dispatch and find_repo
  // both ask whether it was given.
  if (root_opt->count()) cli.root = root;
  for (const auto& subcommand : subcommands) {
    // The callbacks read what the parser stored, so they may run only now that parsing has
    // succeeded. If no subcommand was used, `command` stays empty.
    if (subcommand.app->parsed()) cli.command = subcommand.command();
  }
  return parsed;
}

void install_logger(bool verbose) {
  spdlog::level::level_enum level = verbose ? spdlog::level::debug : spdlog::level::warn;
  // The variable overrides -v in both directions: with -v and a filter that yields `warn`, the
  // level is warn. Text that is not UTF-8, or from which no level can be read, leaves the default
  // in place.
  if (const char* filter = std::getenv(LOG_ENV); filter && is_valid_utf8(filter)) {
    if (auto parsed = level_from_filter(filter)) level = *parsed;
  }
  // Setting the mode to `always` turns off spdlog's own test for a terminal, so
  // no_colour_requested alone decides.
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(
      no_colour_requested() ? spdlog::color_mode::never : spdlog::color_mode::always);
  auto logger = std::make_shared<spdlog::logger>("pondrik", std::move(sink));
  logger->set_level(level);
  // Made the default so that spdlog's free functions use it; before this point they would write
  // through the library's own logger, at its own level.
  spdlog::set_default_logger(std::move(logger));
}

Result<std::string> start_directory(const Cli& cli) {
  // Returned as given, without a test; find_repo checks it later for the commands that need a
  // repository.
  if (cli.root) return *cli.root;
  auto cwd = current_directory();
  if (!cwd) {
    Error error = std::move(cwd.error());
    // Added because --root is the way round this failure: once it is given, the current directory
    // is not asked for here.
    error.message += "; pass --root";
    return fail(std::move(error));
  }
  return cwd;
}

// The repository that holds the start directory.
Result<RepoInfo> find_repo(const Cli& cli, const std::string& start) {
  // Said here: git would only report that it cannot run there.
  if (cli.root && !is_directory(*cli.root)) {
    // If the path exists, the trouble is that it is no directory, so the error is ENOTDIR.
    // Otherwise access() has just set errno, for example to ENOENT, and it is saved before the
    // formatting below can change it.
    const int err = ::access(cli.root->c_str(), F_OK) == 0 ? ENOTDIR : errno;
    return fail(os_error(fmt::format("cannot use --root {}", display_path(*cli.root)), err));
  }
  return locate_repo(start);
}

// Fits commands that only succeed or fail to the type dispatch returns: success becomes status 0,
// and an error passes on unchanged for main to print. run_request does not go through here, as it
// has statuses of its own.
Result<int> done(const Result<void>& r) {
  if (!r) return fail(r.error());
  return 0;
}

// Gathers the call operators of several lambdas into one object, so that std::visit picks the
// lambda by the type the variant holds.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

Result<int> dispatch(const Cli& cli, Output& out) {
  // Taken before the directory and the repository are looked up, so that the time a run reports
  // can include them.
  const auto started = std::chrono::steady_clock::now();
  auto start = start_directory(cli);
  if (!start) return fail(start.error());
  // Every command but guide works in the repository; guide looks at the
  // directory it is pointed at, and runs no process.
  const auto in_repo = [&](auto&& body) -> Result<int> {
    // Looked up only when a case asks for it. The body gets a reference to this local and must not
    // keep it beyond the call.
    auto repo = find_repo(cli, *start);
    if (!repo) return fail(repo.error());
    return body(*repo);
  };
  // A command added to Command without a case here does not compile.
  return std::visit(
      Overloaded{
          [&](const Run& run) {
            return in_repo([&](const RepoInfo& repo) {
              // Started inside a project, a run covers that project; --root
              // names the repository as a whole.
              RunRequest request = run.request;
              // With --root the start stays at its default, which is how the run learns that no
              // project was singled out. The request is a copy because the parsed command is
              // const.
              if (!cli.root) request.start = *start;
              request.verbose = cli.verbose;
              return run_request(started, repo, request, out);
            });
          },
          [&](const Install& install) {
            return in_repo([&](const RepoInfo& repo) {
              return done(install_hook(repo.root, out, install.options));
            });
          },
          [&](const Uninstall&) {
            return in_repo(
                [&](const RepoInfo& repo) { return done(uninstall_command(repo, out)); });
          },
          [&](const StatsCmd& stats) {
            return in_repo([&](const RepoInfo& repo) {
              // Takes the common git directory besides the root because a log that is not
              // configured lies there, and not in the work tree.
              return done(stats_command(repo.root, repo.common_dir, stats.stats, out));
            });
          },
          [&](const GuideCmd& guide) { return done(print_guide(*start, guide.topic, out)); },
          [&](const Warm& warm) {
            return in_repo([&](const RepoInfo& repo) {
              // The common git directory is the same for all linked work trees of a clone, so
              // stopping the servers from one of them covers the clone.
              return done(warm_command(repo.common_dir, warm.action, out));
            });
          },
          [&](const Migrate& migrate) {
            return in_repo([&](const RepoInfo& repo) {
              return done(migrate_command(repo.root, migrate.write, out));
            });
          },
      },
      cli.command.value_or(Run{}));
}

}  // namespace
}  // namespace pondrik

int main(int argc, char** argv) {
  using namespace pondrik;
  // A write to a closed pipe should fail with EPIPE, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  // Done before parsing, since the parser may already print a help page or a usage error.
  guard_standard_descriptors();

  Parsed parsed = parse_command_line(argc, argv);
  // Help, version and usage errors end here, without a logger and without looking for a
  // repository.
  if (parsed.exit) return *parsed.exit;
  install_logger(parsed.cli.verbose);

  Output out;
  auto status = dispatch(parsed.cli, out);
  if (status) {
    // A command counts as successful only once its output has been written. If stdout is a closed
    // pipe or a full disk, the failed flush replaces the status, even a 0, and is reported below
    // like any other error.
    if (auto flushed = out.flush(); !flushed) status = std::unexpected(flushed.error());
  }
  if (!status) {
    write_stderr(fmt::format("pondrik: {}\n", status.error().render()));
    // Output gathered before the error is still delivered, after the message. A failure here is
    // not reported, as the exit status already tells of one.
    out.flush_quietly();
    // A refusal gives 1, the status a run also uses for a failing check; any other error gives 2,
    // so scripts can tell a verdict from a breakdown.
    return status.error().kind == ErrorKind::Refusal ? 1 : 2;
  }
  return *status;
}
