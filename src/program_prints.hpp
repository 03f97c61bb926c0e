#pragma once
// What a step runs, by content: the program file and the interpreter its `#!`
// line names, each as its path (relative to the repository when inside it)
// and a fingerprint of its bytes, so the same tools give the same key in
// another clone or on another machine, and a program replaced by one of the
// same size and time is still seen.
//
// Reading a 20 MB binary on every commit would cost milliseconds, so each
// fingerprint is remembered beside the file's status (size, times, inode) in
// a small memo in the clone's git directory: an unchanged program costs a
// stat.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pondrik {

inline constexpr const char* PROGRAM_MEMO = "pondrik-programs";
// Programs remembered at most; the first learnt go first.
inline constexpr std::size_t MAX_PROGRAM_MEMO = 64;

// `path` as a key holds it: relative to `root` when below it, as given otherwise.
std::string key_path(std::string_view root, std::string_view path);

class ProgramPrints {
 public:
  ProgramPrints() = default;
  // Reads the memo at `memo`; a missing or damaged one remembers nothing.
  ProgramPrints(std::string root, std::string memo);

  // "path size fingerprint" of the file at `path` (links followed), or
  // nothing when it cannot be read.
  std::optional<std::string> identity(const std::string& path);
  // The identities of `program` and of the interpreter its `#!` line names
  // (looked up on `search_path` for `#!/usr/bin/env NAME`); an unreadable
  // one is named as such.
  std::vector<std::string> of_program(const std::string& program, std::string_view search_path);
  // Writes the memo when this run learnt something; a failure costs a
  // reread next time, nothing else.
  void save() const;

 private:
  struct Entry {
    std::string status;  // "dev ino size mtime ctime path"
    std::string print;   // "size fingerprint"
  };
  std::string root_;
  std::string memo_;
  std::vector<Entry> entries_;  // the most recently learnt first
  bool changed_ = false;
};

// The memo's lines and back; damaged lines are dropped.
std::vector<std::pair<std::string, std::string>> parse_program_memo(std::string_view text);
std::string format_program_memo(const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace pondrik
