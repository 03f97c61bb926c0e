/*
 * Checks the decisions and the wire format behind running Python tools in a server that is already
 * started. warm_target sorts a command into a module or a script that can be served, or gives a
 * reason to refuse; warm_by_default picks tools by name. server_environment filters the variables
 * that go into warm_key, so runs that differ only in passing details share a server. run_request
 * and parse_warm_reply cover the two directions of the exchange. All of it works on plain values
 * here: no server is started, and the paths need not exist.
 */
#include "warm_server.hpp"

#include <gtest/gtest.h>

namespace pondrik {
namespace {

TEST(WarmTarget, ServesOnlyTheShapesAFreshInterpreterRunsAlike) {
  // The tool name is not always the target: "flake8.main.cli" is reduced to its first component
  // and "codespell_lib" maps to "codespell". For a script the target is its own path, the tool is
  // its file name, and the interpreter comes from the first line.
  struct Served {
    std::string program;
    std::vector<std::string> argv;
    std::string first_line;
    WarmTarget::Kind kind;
    std::string interpreter, target, tool;
  } served[] = {
      {"/r/.venv/bin/python",
       {"python", "-m", "black", "--check"},
       "",
       WarmTarget::Kind::Module,
       "/r/.venv/bin/python",
       "black",
       "black"},
      {"/r/.venv/bin/python3.11",
       {"python3.11", "-m", "codespell_lib"},
       "",
       WarmTarget::Kind::Module,
       "/r/.venv/bin/python3.11",
       "codespell_lib",
       "codespell"},
      {"/r/.venv/bin/python",
       {"python", "-m", "flake8.main.cli"},
       "",
       WarmTarget::Kind::Module,
       "/r/.venv/bin/python",
       "flake8.main.cli",
       "flake8"},
      // A console script, as pip writes its first line.
      {"/r/.venv/bin/black",
       {"black", "-q"},
       "#!/r/.venv/bin/python",
       WarmTarget::Kind::Script,
       "/r/.venv/bin/python",
       "/r/.venv/bin/black",
       "black"},
  };
  for (const auto& c : served) {
    SCOPED_TRACE(c.program + " " + c.argv.back());
    auto target = warm_target(c.program, c.argv, c.first_line);
    ASSERT_TRUE(target) << target.error();
    EXPECT_EQ(target->kind, c.kind);
    EXPECT_EQ(target->interpreter, c.interpreter);
    // The environment root is the directory above bin, the same for every row whatever the
    // interpreter is called.
    EXPECT_EQ(target->env_root, "/r/.venv");
    EXPECT_EQ(target->target, c.target);
    EXPECT_EQ(target->tool, c.tool);
  }

  // Besides the reasons given beside the rows, "-m" needs a module after it, "1black" cannot be a
  // module name because it starts with a digit, and a first line that is not "#!" names no
  // interpreter.
  struct Refused {
    std::string program;
    std::vector<std::string> argv;
    std::string first_line;
  } refused[] = {
      // An option before -m changes the interpreter itself.
      {"/r/.venv/bin/python", {"python", "-X", "dev", "-m", "black"}, ""},
      {"/r/.venv/bin/python", {"python", "-m"}, ""},
      {"/r/.venv/bin/python", {"python", "script.py"}, ""},
      {"/r/.venv/bin/python", {"python", "-m", "1black"}, ""},
      // A script run by another environment's interpreter, or with options.
      {"/r/.venv/bin/black", {"black"}, "#!/usr/bin/python3"},
      {"/r/.venv/bin/black", {"black"}, "#!/r/.venv/bin/python -E"},
      {"/r/.venv/bin/black", {"black"}, "#!/usr/bin/env python"},
      {"/r/.venv/bin/ruff",
       {"ruff"},
       "\x7f"
       "ELF"},
      // Not in an ENV/bin directory.
      {"/usr/local/python", {"python", "-m", "black"}, ""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.program + " " + c.argv.back() + " " + c.first_line);
    auto target = warm_target(c.program, c.argv, c.first_line);
    ASSERT_FALSE(target);
    EXPECT_FALSE(target.error().empty());
  }
}

TEST(WarmTarget, DefaultsToTheTestedToolsOnly) {
  for (const char* tool : {"isort", "black", "flake8", "pyflakes", "pycodestyle", "pydocstyle",
                           "autoflake", "pyupgrade", "bandit", "pylint", "codespell"}) {
    EXPECT_TRUE(warm_by_default(tool)) << tool;
  }
  for (const char* tool : {"mypy", "ruff", "pytest", "faketool", ""}) {
    EXPECT_FALSE(warm_by_default(tool)) << tool;
  }
}

TEST(WarmKey, OneServerPerInterpreterProgramAndLastingEnvironment) {
  // The two lists describe the same user in a hook and in a shell. They differ in order, in PATH
  // and in variables that belong to one run, so both must reduce to the same sorted pair, HOME and
  // LANG.
  const std::vector<std::string> hook = {"PATH=/usr/lib/git-core:/r/.venv/bin:/usr/bin",
                                         "GIT_INDEX_FILE=/r/.git/index.lock",
                                         "HOME=/home/u",
                                         "PWD=/r",
                                         "LANG=C.UTF-8",
                                         "PONDRIK_SKIP=x"};
  const std::vector<std::string> shell = {"LANG=C.UTF-8", "HOME=/home/u", "SHLVL=2",
                                          "PATH=/r/.venv/bin:/usr/bin", "_=/usr/bin/git"};
  EXPECT_EQ(server_environment(hook), (std::vector<std::string>{"HOME=/home/u", "LANG=C.UTF-8"}));
  EXPECT_EQ(server_environment(hook), server_environment(shell));
  // What the interpreter and the tools read when they start names the server;
  // what changes from run to run does not.
  for (const char* name :
       {"PYTHONPATH", "PYTHONHASHSEED", "LC_ALL", "LANG", "HOME", "TZ", "XDG_CACHE_HOME",
        "BLACK_CACHE_DIR", "PYLINTHOME", "ISORT_SETTINGS", "NO_COLOR", "TERM", "VIRTUAL_ENV"}) {
    EXPECT_TRUE(read_at_start(name)) << name;
  }
  // TERM names a server but TERM_SESSION_ID does not, so matching TERM as a prefix would fail
  // here.
  for (const char* name :
       {"PATH", "PWD", "OLDPWD", "SHLVL", "_", "GIT_INDEX_FILE", "GIT_DIR", "PONDRIK_SKIP",
        "HYPERFINE_RANDOMIZED_ENVIRONMENT_OFFSET", "TERM_SESSION_ID", "SSH_CONNECTION"}) {
    EXPECT_FALSE(read_at_start(name)) << name;
  }
  const auto key = warm_key("/r/.venv/bin/python", "/s.py", server_environment(hook));
  // Equal keys are what let a commit hook reuse the server that a shell command started, and the
  // other way round.
  EXPECT_EQ(key, warm_key("/r/.venv/bin/python", "/s.py", server_environment(shell)));
  EXPECT_EQ(key.size(), 20u);
  // Anything an interpreter or a tool may read at start-up or import names another server.
  EXPECT_NE(key, warm_key("/r/.venv/bin/python3", "/s.py", server_environment(hook)));
  EXPECT_NE(key, warm_key("/r/.venv/bin/python", "/t.py", server_environment(hook)));
  auto other = server_environment(hook);
  other.push_back("PYTHONHASHSEED=0");
  EXPECT_NE(key, warm_key("/r/.venv/bin/python", "/s.py", other));
}

TEST(WarmProtocol, RequestsAreFramedFieldsAndRepliesAreLines) {
  WarmTarget target;
  target.kind = WarmTarget::Kind::Module;
  target.target = "black";
  const std::string bytes =
      run_request("fp", target, "/r", {"python", "-m", "black", "a b.py"}, {"A=1", "B=\xff"});
  // Stops the test before the four length bytes are read from a shorter string.
  ASSERT_GE(bytes.size(), 4u);
  // The length is little-endian and leaves out its own four bytes: the payload below is 73 bytes,
  // so the prefix is 49 00 00 00 in hex. Without the casts, a byte of 0x80 or more could be
  // negative as a char and spill ones into the higher bits.
  const std::uint32_t size =
      static_cast<unsigned char>(bytes[0]) | static_cast<unsigned char>(bytes[1]) << 8 |
      static_cast<unsigned char>(bytes[2]) << 16 | static_cast<unsigned char>(bytes[3]) << 24;
  EXPECT_EQ(size, bytes.size() - 4);
  using namespace std::string_view_literals;
  // Each field ends in a NUL, and the argument and environment lists are preceded by their counts,
  // so "a b.py" stays one argument and a byte that is not UTF-8 passes unchanged. The sv suffix
  // keeps the literal's full length; as a plain C string it would end at the first NUL.
  EXPECT_EQ(bytes.substr(4),
            "pondrik-warm 1\0run\0fp\0module\0black\0/r\0"
            "4\0python\0-m\0black\0a b.py\0"
            "2\0A=1\0B=\xff\0"sv);

  // The exit number is kept as sent, 256 included, though it is past the 0 to 255 of an exit code.
  // A refusal keeps the text after its first word, while a garbled reply keeps the whole line.
  // Zero is not accepted as a pid, nor are digits followed by anything else.
  struct Case {
    std::string line;
    WarmReply::Kind kind;
    int number;
    std::string why;
  } cases[] = {
      {"pid 123", WarmReply::Kind::Pid, 123, ""},
      {"exit 256", WarmReply::Kind::Exit, 256, ""},
      {"exit 9", WarmReply::Kind::Exit, 9, ""},
      {"refused stale: the environment changed", WarmReply::Kind::Refused, 0,
       "stale: the environment changed"},
      {"pid 0", WarmReply::Kind::Garbled, 0, "pid 0"},
      {"pid 12x", WarmReply::Kind::Garbled, 0, "pid 12x"},
      {"exit ", WarmReply::Kind::Garbled, 0, "exit "},
      {"", WarmReply::Kind::Garbled, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const WarmReply reply = parse_warm_reply(c.line);
    EXPECT_EQ(reply.kind, c.kind);
    // Only these two kinds carry a number; the 0 in the other rows is a filler.
    if (c.kind == WarmReply::Kind::Pid || c.kind == WarmReply::Kind::Exit) {
      EXPECT_EQ(reply.number, c.number);
    }
    EXPECT_EQ(reply.why, c.why);
  }
}

}  // namespace
}  // namespace pondrik
