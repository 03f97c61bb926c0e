#pragma once
// A row shared by the timing-log tests (every field set, a failing step, a
// timed-out one), and what a general JSON library makes of a line, for the
// hand-written reader to be compared with.

#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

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

namespace library {

using nlohmann::json;

inline bool count(const json& v, std::uint64_t& out) {
  if (v.is_number_unsigned()) {
    out = v.get<std::uint64_t>();
    return true;
  }
  out = 0;
  return v.is_number_integer() && v.get<std::int64_t>() == 0;  // "-0"
}

inline bool exit_code(const json& v, std::int32_t& out) {
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > std::numeric_limits<std::int32_t>::max()) return false;
  } else if (!v.is_number_integer()) {
    return false;
  }
  const auto value = v.get<std::int64_t>();
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    return false;
  }
  out = static_cast<std::int32_t>(value);
  return true;
}

inline bool text(const json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

inline bool flag(const json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

inline bool value(const json& v, Field field, StepRecord& s) {
  switch (field) {
    case Field::Name:
      return text(v, s.name);
    case Field::Phase:
      return text(v, s.phase);
    case Field::Ms:
      return count(v, s.ms);
    case Field::Exit:
      return exit_code(v, s.exit);
    case Field::TimedOut:
      return flag(v, s.timed_out);
    default:
      return false;
  }
}

template <class Record, std::size_t N>
bool record(const json& v, const std::array<FieldRule, N>& fields, Record& out);

inline bool value(const json& v, Field field, RunRecord& r) {
  switch (field) {
    case Field::Ts:
      return text(v, r.ts);
    case Field::Repo:
      if (v.is_null()) return true;
      return text(v, r.repo.emplace());
    case Field::Head:
      return text(v, r.head);
    case Field::Files:
      return count(v, r.files);
    case Field::TotalMs:
      return count(v, r.total_ms);
    case Field::VenvAutoActivated:
      return flag(v, r.venv_auto_activated);
    case Field::Steps:
      if (!v.is_array()) return false;
      for (const json& step : v) {
        if (!record(step, STEP_FIELDS, r.steps.emplace_back())) return false;
      }
      return true;
    default:
      return false;
  }
}

template <class Record, std::size_t N>
bool record(const json& v, const std::array<FieldRule, N>& fields, Record& out) {
  if (v.is_object()) {
    for (const FieldRule& rule : fields) {
      const auto it = v.find(rule.key);
      if (it == v.end()) {
        if (rule.required) return false;
      } else if (!value(*it, rule.field, out)) {
        return false;
      }
    }
    return true;
  }
  if (!v.is_array() || v.size() > N) return false;
  for (std::size_t i = 0; i < N; ++i) {
    if (i >= v.size()) {
      if (fields[i].required) return false;
    } else if (!value(v[i], fields[i].field, out)) {
      return false;
    }
  }
  return true;
}

struct Reading {
  bool json = false;             // the line is one JSON value
  bool repeated_keys = false;    // some object in it has a key twice
  std::optional<RunRecord> row;  // the row, as if no key were repeated
};

// The line as nlohmann's parser reads it. It keeps only the last of repeated
// keys, so where a key repeats `row` may differ from the reader's answer.
inline Reading read(std::string_view line) {
  Reading out;
  // nlohmann skips a byte-order mark, and stops at a NUL byte as at the end of
  // the text; neither is JSON.
  if (line.starts_with("\xEF\xBB\xBF") || line.find('\0') != std::string_view::npos) return out;
  std::vector<std::set<std::string>> keys;
  const json doc = json::parse(
      line.begin(), line.end(),
      [&](int, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start) keys.emplace_back();
        if (event == json::parse_event_t::object_end) keys.pop_back();
        if (event == json::parse_event_t::key &&
            !keys.back().insert(parsed.get<std::string>()).second) {
          out.repeated_keys = true;
        }
        return true;
      },
      false);
  if (doc.is_discarded()) return out;
  out.json = true;
  RunRecord r;
  if (record(doc, RUN_FIELDS, r)) out.row = std::move(r);
  return out;
}

}  // namespace library
}  // namespace pondrik
