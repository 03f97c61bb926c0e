// The configuration loader from file bytes: what pyproject.toml and the overlay
// go through after they are read (the UTF-8 check, the TOML reader, the layout,
// step resolution), and guide's [tool.pondrik] test.

#include <string>
#include <string_view>

#include "config.hpp"
#include "fuzz.hpp"
#include "steps.hpp"
#include "text.hpp"
#include "toml_reader.hpp"

using namespace std::literals;

std::span<const std::string_view> fuzz_tokens() {
  static constexpr std::string_view TOKENS[] = {
      "[tool.pondrik]\n",
      "[tool]\n",
      "[[",
      "]]",
      "{",
      "}",
      " = ",
      ".",
      ",",
      "\"",
      "'",
      "\"\"\"",
      "'''",
      "\\\n",
      "\\u00e9",
      "\\U0001F600",
      "\\x41",
      "\\e",
      "#",
      "\n",
      "\r\n",
      "true",
      "false",
      "inf",
      "-nan",
      "+1_000",
      "0x1F",
      "0o7",
      "0b1",
      "1e-3",
      "3.14",
      "1979-05-27T07:32:00Z",
      "1979-05-27 07:32",
      "07:32:00.999",
      "1979-05-27",
      "é",
      "\u3000",
      "\u00a0",
      "\ufeff",
      "fix",
      "check",
      "extend_fix",
      "extend_check",
      "log",
      "cmd",
      "name",
      "pass_files",
      "timeout_s",
      "max_output_lines",
      "\"ruff check\"",
      "{ name = \"ty\", cmd = \"ty check\", timeout_s = 120 }",
      "&&",
      "|",
      ";",
      "a.b.c.d",
  };
  return TOKENS;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The files are read as text first; only valid UTF-8 reaches the parser.
  if (!pondrik::is_valid_utf8(text)) return 0;

  pondrik::Config config{pondrik::builtin_steps(pondrik::BUILTIN_FIX),
                         pondrik::builtin_steps(pondrik::BUILTIN_CHECK), std::nullopt};
  if (auto project = pondrik::parse_pyproject(text);
      project && project->tool && project->tool->pondrik) {
    (void)pondrik::apply_layer(config, *project->tool->pondrik);
  } else if (!project) {
    const auto& message = project.error().message;
    fuzz_check(message.find('\n') == std::string::npos, "a TOML error is one line");
  }
  if (auto overlay = pondrik::parse_overlay(text)) (void)pondrik::apply_layer(config, *overlay);
  for (const auto* list : {&config.fix, &config.check}) {
    for (const auto& step : *list) fuzz_check(!step.argv.empty(), "every step has a command");
  }
  return 0;
}
