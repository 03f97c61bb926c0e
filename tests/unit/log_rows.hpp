#pragma once
// A row shared by the timing-log tests: every field set, a failing step, a
// timed-out one.

#include <optional>
#include <string>

#include "run_record.hpp"

namespace pondrik {

inline const std::optional<std::string> NONE;

inline RunRecord sample_record() {
  RunRecord r;
  r.ts = "2025-03-04T09:12:45Z";
  r.head = "4f1c2ab";
  r.files = 2;
  r.total_ms = 1834;
  r.steps = {{"ruff fix", "fix", 112, 0, false},
             {"ruff format", "fix", 96, 0, false},
             {"ruff check", "check", 141, 0, false},
             {"ty check", "check", 1520, -1, true}};
  return r;
}

}  // namespace pondrik
