/*
 * Merges two versions of a text line by line and answers related questions about their changes and
 * line ends. `tagged` puts both sides' changes in one list, `chunks_of` sorts it and groups those
 * that overlap, and `side_version` rebuilds each group's base lines as one side has them.
 * `merge_lines` and `holds_changes` both walk these chunks and compare the two rebuilt versions.
 * Lines are views and chunks hold pointers into the tagged list, so the texts and that list must
 * outlive the work on them.
 */
#include "line_merge.hpp"

#include <algorithm>
#include <map>

namespace pondrik {
namespace {

struct Tagged {
  LineChange change;
  bool theirs = false;
  std::size_t end() const { return change.start + change.count; }
};

// Whether [as, ae) and [bs, be) share a line. An empty range is a place
// between lines: it meets a range only strictly inside it, or another place
// that is the same, so changes that merely touch stay apart.
bool overlaps(std::size_t as, std::size_t ae, std::size_t bs, std::size_t be) {
  const bool a_empty = as == ae;
  const bool b_empty = bs == be;
  // Half-open ranges that only touch fail this: [4, 5) and [5, 6) need 5 < 5. Edits on
  // neighbouring lines therefore merge without a conflict.
  if (!a_empty && !b_empty) return as < be && bs < ae;
  if (a_empty && b_empty) return as == bs;
  // An insertion at 5 is apart from [5, 8), since 5 < 5 is false, while one at 6 falls inside it.
  if (a_empty) return bs < as && as < be;
  return as < bs && bs < ae;
}

bool is_blank(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  });
}

bool deletes_text(const LineChange& c, const std::vector<std::string_view>& base) {
  // A replacement or a pure insertion is no deletion, whatever lines it touches.
  if (c.other_count != 0 || c.count == 0) return false;
  for (std::size_t k = c.start; k < c.start + c.count && k < base.size(); ++k) {
    if (!is_blank(base[k])) return true;
  }
  return false;
}

// A run of changes from both sides that overlap, over base lines [start, end).
struct Chunk {
  std::size_t start = 0, end = 0;
  std::vector<const Tagged*> changes;
};

std::vector<Chunk> chunks_of(std::vector<Tagged>& all) {
  // Sorting by start lets each change be compared with the last chunk alone. For equal starts the
  // shorter range comes first, so an insertion is seen before a change to the line it precedes.
  std::stable_sort(all.begin(), all.end(), [](const Tagged& a, const Tagged& b) {
    return a.change.start != b.change.start ? a.change.start < b.change.start : a.end() < b.end();
  });
  std::vector<Chunk> chunks;
  for (const Tagged& t : all) {
    if (chunks.empty() ||
        !overlaps(t.change.start, t.end(), chunks.back().start, chunks.back().end)) {
      chunks.push_back(Chunk{t.change.start, t.end(), {}});
    }
    Chunk& c = chunks.back();
    // The chunk grows with each member, which can draw in later ones: [2, 5), [4, 8) and [7, 9)
    // end as one chunk [2, 9), though the first and last do not meet.
    c.end = std::max(c.end, t.end());
    // The pointer refers to an element of `all`, so the vector must not be changed or destroyed
    // while the chunks are in use.
    c.changes.push_back(&t);
  }
  return chunks;
}

// The chunk's base lines as one side made them; `touched` tells whether that
// side changed any.
std::vector<std::string_view> side_version(const Chunk& chunk, bool theirs, const MergeSide& side,
                                           const std::vector<std::string_view>& base,
                                           bool& touched) {
  std::vector<std::string_view> lines;
  std::size_t at = chunk.start;
  touched = false;
  for (const Tagged* t : chunk.changes) {
    if (t->theirs != theirs) continue;
    touched = true;
    lines.insert(lines.end(), base.begin() + static_cast<std::ptrdiff_t>(at),
                 base.begin() + static_cast<std::ptrdiff_t>(t->change.start));
    const auto first = side.lines.begin() + static_cast<std::ptrdiff_t>(t->change.other_start);
    lines.insert(lines.end(), first, first + static_cast<std::ptrdiff_t>(t->change.other_count));
    at = t->end();
  }
  lines.insert(lines.end(), base.begin() + static_cast<std::ptrdiff_t>(at),
               base.begin() + static_cast<std::ptrdiff_t>(chunk.end));
  return lines;
}

// How many lines one must remove and add to turn `a` into `b`, order aside.
std::size_t distance(const std::vector<std::string_view>& a,
                     const std::vector<std::string_view>& b) {
  // Each line counts up for `a` and down for `b`, so shared lines cancel out. {x, y} against {x,
  // z, z} leaves y at 1 and z at -2, a distance of 3.
  std::map<std::string_view, long> count;
  for (const auto line : a) ++count[line];
  for (const auto line : b) --count[line];
  std::size_t d = 0;
  for (const auto& [line, n] : count) d += static_cast<std::size_t>(n < 0 ? -n : n);
  return d;
}

std::vector<Tagged> tagged(const std::vector<std::string_view>& base, const MergeSide& ours,
                           const MergeSide& theirs, bool keep_their_deletions) {
  std::vector<Tagged> all;
  for (const auto& c : ours.changes) all.push_back(Tagged{c, false});
  for (const auto& c : theirs.changes) {
    // With the change left out, theirs looks untouched there, so ours or the base supplies the
    // lines.
    if (keep_their_deletions && deletes_text(c, base)) continue;
    all.push_back(Tagged{c, true});
  }
  return all;
}

}  // namespace

// The pieces are views, so `text` must outlive them. Empty text gives no lines, and "a\nb" gives
// "a\n" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t newline = text.find('\n', pos);
    const std::size_t end = newline == std::string_view::npos ? text.size() : newline + 1;
    lines.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return lines;
}

LineMerge merge_lines(const std::vector<std::string_view>& base, const MergeSide& ours,
                      const MergeSide& theirs, LineMergeOptions options) {
  std::vector<Tagged> all = tagged(base, ours, theirs, options.keep_their_deletions);
  LineMerge result;
  const auto append = [&](auto first, auto last) {
    for (; first != last; ++first) result.merged += *first;
  };
  std::size_t copied = 0;  // base lines before this are in the result
  long ours_shift = 0;     // a line's number in ours minus its number in the base
  for (const Chunk& chunk : chunks_of(all)) {
    append(base.begin() + static_cast<std::ptrdiff_t>(copied),
           base.begin() + static_cast<std::ptrdiff_t>(chunk.start));
    bool ours_touched = false, theirs_touched = false;
    const auto mine = side_version(chunk, false, ours, base, ours_touched);
    const auto other = side_version(chunk, true, theirs, base, theirs_touched);
    const std::size_t ours_start =
        static_cast<std::size_t>(static_cast<long>(chunk.start) + ours_shift);
    // Where both sides made the same change it goes in once, and no conflict is counted.
    if (!theirs_touched || mine == other) {
      append(mine.begin(), mine.end());
    } else if (!ours_touched || options.theirs_wins) {
      append(other.begin(), other.end());
    } else if (mine.empty()) {
      // Ours removed the lines theirs changed: name the line before.
      const std::size_t at = std::max<std::size_t>(ours_start, 1);
      result.conflicts.emplace_back(at, at);
    } else {
      result.conflicts.emplace_back(ours_start + 1, ours_start + mine.size());
    }
    // The shift follows ours whichever side was taken, and after a conflict too, because the
    // reported numbers refer to ours and not to the merged text.
    if (ours_touched) {
      ours_shift += static_cast<long>(mine.size()) - static_cast<long>(chunk.end - chunk.start);
    }
    copied = chunk.end;
  }
  append(base.begin() + static_cast<std::ptrdiff_t>(std::min(copied, base.size())), base.end());
  return result;
}

// Judges chunk by chunk and stops at the first change of ours that theirs lacks. If ours changed
// nothing the answer is false.
bool holds_changes(const std::vector<std::string_view>& base, const MergeSide& ours,
                   const MergeSide& theirs) {
  std::vector<Tagged> all = tagged(base, ours, theirs, false);
  bool any = false;
  for (const Chunk& chunk : chunks_of(all)) {
    bool ours_touched = false, theirs_touched = false;
    const auto mine = side_version(chunk, false, ours, base, ours_touched);
    if (!ours_touched) continue;
    any = true;
    const auto other = side_version(chunk, true, theirs, base, theirs_touched);
    if (!theirs_touched) return false;
    if (mine == other) continue;
    // Theirs changed these lines further (a line added next to ours):
    // still ours, when it is nearer ours than the base.
    std::vector<std::string_view> before(base.begin() + static_cast<std::ptrdiff_t>(chunk.start),
                                         base.begin() + static_cast<std::ptrdiff_t>(chunk.end));
    // A tie counts as not held. With base "a", ours "b" and theirs "b", "c", theirs is 1 away from
    // ours and 3 from the base, so the change is held.
    if (distance(other, mine) >= distance(other, before)) return false;
  }
  return any;
}

std::string with_line_ends_of(std::string_view text, std::string_view model) {
  std::size_t ends = 0, crlf = 0;
  for (std::size_t at = model.find('\n'); at != std::string_view::npos;
       at = model.find('\n', at + 1)) {
    ++ends;
    if (at > 0 && model[at - 1] == '\r') ++crlf;
  }
  if (ends == 0 || (crlf != 0 && crlf != ends)) return std::string(text);
  const bool want_crlf = crlf == ends;
  std::string out;
  out.reserve(text.size() + (want_crlf ? text.size() / 16 : 0));
  for (const std::string_view line : split_lines(text)) {
    // Only a last line can lack its newline, and it is not given one.
    if (!line.ends_with('\n')) {
      out += line;
      continue;
    }
    std::string_view body = line.substr(0, line.size() - 1);
    // An existing "\r" is dropped first, so a line that already ends in "\r\n" does not get a
    // second one.
    if (body.ends_with('\r')) body.remove_suffix(1);
    out += body;
    out += want_crlf ? "\r\n" : "\n";
  }
  return out;
}

}  // namespace pondrik
