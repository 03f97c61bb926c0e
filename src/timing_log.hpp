#pragma once
// The timing log: one JSON line per hook run, appended without a lock by every
// run and read back tolerantly by stats.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "log_location.hpp"
#include "run_record.hpp"

namespace pondrik {

// Appends one whole line to the log with a single append-mode write, creating
// the log's directory first, so concurrent runs never interleave their rows.
// A log that does not end in a line feed gets one first, in the same write.
Result<void> append_log_line(const std::string& path, std::string_view line);

// Appends the finished row to the log at `path`. Never fails: a log that cannot
// be written costs one warning line on standard error, never the commit.
void append_run_record(const std::string& path, const RunRecord& record);

// Calls `visit` with every line of `text`, without its "\n" or a "\r" before it.
// A last line without "\n" counts; the empty piece after a final "\n" does not.
template <class Visit>
void for_each_log_line(std::string_view text, Visit&& visit) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    visit(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// Calls `visit` with every line of the log at `path`, in file order, as
// for_each_log_line would with the whole file. The file is read in pieces of
// about `chunk` bytes, so a log pooled over years never has to fit in memory.
// A missing log has no lines; any other failure, or bytes that are not UTF-8
// anywhere in the file, is "cannot read PATH" (lines seen before it was found
// are to be discarded by the caller).
Result<void> read_log_lines(const std::string& path,
                            const std::function<void(std::string_view)>& visit,
                            std::size_t chunk = std::size_t{1} << 20);

}  // namespace pondrik
