#pragma once
// `pondrik guide`: instructions for the people and agents working in a directory,
// chosen by whether pondrik is already wired in there.

#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "output.hpp"

namespace pondrik {

enum class Topic { Setup, Triage, Tune };

// The word for a topic: on the command line, in the header and as the text's key.
std::string_view topic_name(Topic topic);

// What made a directory count as wired in, in the order it is checked.
enum class WiringSource { CommittedShim, ClassicHook, RepoConfig, PersonalOverlay };

// The label the header line shows for a source.
std::string_view wiring_label(WiringSource source);

extern const std::string_view GUIDE_SETUP;
extern const std::string_view GUIDE_TRIAGE;
extern const std::string GUIDE_TUNE;

std::string_view guide_text(Topic topic);

// True when the file reads as UTF-8 and one of its lines, cut at the first `#`,
// contains "pondrik". Anything unreadable counts as not mentioning it.
bool mentions_program(const std::string& path);

// The first source that holds in `dir` itself (never its parents), or nothing.
// Only reads files; never fails.
std::optional<WiringSource> detect_wiring(const std::string& dir);

// When `dir` is the top of a work tree holding projects below it, the section
// that lists them; empty otherwise.
std::string projects_text(const std::string& dir);

// For triage at the top of a work tree: which steps failed in the last run
// the timing log holds, and how to read them as JSON; empty without a log.
std::string last_run_text(const std::string& dir);

// Writes the header line, an empty line and the guide text for `topic`, or for
// the topic picked from `start_dir` when none was given.
Result<void> print_guide(const std::string& start_dir, std::optional<Topic> topic, Output& out);

}  // namespace pondrik
