/*
 * Scans byte strings for UTF-8 structure and cuts or measures them. Decoding and validation share
 * one loop shape: skip an ASCII run, then judge the single sequence that stopped it. The trimming,
 * counting and head functions check nothing themselves and rely on valid UTF-8, so raw bytes must
 * pass through decoding or validation first. No state is kept, and returned views point into the
 * caller's bytes, which must outlive them.
 */
#include "text.hpp"

#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace pondrik {
namespace {

// How many bytes at the start of `bytes` are ASCII, eight at a time: tools'
// output and paths are nearly always ASCII, and this is the one pass they need.
std::size_t ascii_prefix(std::string_view bytes) {
  constexpr std::uint64_t HIGH_BITS = 0x8080808080808080u;
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word;
    // memcpy because the bytes at this offset need not be aligned for a 64-bit load.
    std::memcpy(&word, bytes.data() + i, 8);
    // The word only tells that a non-ASCII byte is among the eight; the byte loop below finds
    // which one, and also covers a tail shorter than eight.
    if (word & HIGH_BITS) break;
  }
  while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
  return i;
}

// Length of the valid UTF-8 sequence at `pos`, or 0 when it is invalid. On an
// invalid sequence `bad` is set to the number of bytes that form the maximal
// invalid prefix, so one U+FFFD replaces it (the WHATWG/Unicode practice).
std::size_t valid_sequence(std::string_view s, std::size_t pos, std::size_t& bad) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(pos);
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could only start overlong two-byte forms, so they fall through to the invalid case.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    // Only the second byte has a narrowed range: after E0 it rules out overlong forms, after ED
    // the surrogates U+D800 to U+DFFF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    // Likewise, F0 rules out overlong forms and F4 anything above U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < len; ++i) {
    if (pos + i >= s.size()) return 0;
    const unsigned char cc = b(pos + i);
    const unsigned char l = i == 1 ? lo : 0x80;
    const unsigned char h = i == 1 ? hi : 0xBF;
    if (cc < l || cc > h) return 0;
    // Counts the bytes accepted so far: for E2 82 41 it ends at 2, so the caller replaces E2 82
    // once and still reads 41 as "A".
    bad = i + 1;
  }
  return len;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t ascii = ascii_prefix(bytes.substr(pos));
    out.append(bytes.substr(pos, ascii));
    pos += ascii;
    // valid_sequence reads the byte at `pos` unchecked, so the end must be caught here.
    if (pos == bytes.size()) break;
    std::size_t bad = 1;
    const std::size_t len = valid_sequence(bytes, pos, bad);
    if (len) {
      out.append(bytes.substr(pos, len));
      pos += len;
    } else {
      out.append("\xEF\xBF\xBD");
      // `bad` is at least 1, so the loop always advances.
      pos += bad;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    pos += ascii_prefix(bytes.substr(pos));
    if (pos == bytes.size()) break;
    std::size_t bad = 1;
    const std::size_t len = valid_sequence(bytes, pos, bad);
    if (!len) return false;
    pos += len;
  }
  return true;
}

bool is_ascii(std::string_view bytes) {
  return ascii_prefix(bytes) == bytes.size();
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t end = text.find(separator);
    pieces.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return pieces;
    text.remove_prefix(end + 1);
  }
}

std::vector<std::string_view> split_ended(std::string_view text, char separator) {
  if (text.empty()) return {};
  // Drops one separator only: "a\n\n" still gives "a" and an empty line.
  if (text.ends_with(separator)) text.remove_suffix(1);
  return split(text, separator);
}

// Reads without bounds checks: `pos` must be at the first byte of a complete sequence. C3 A9 gives
// (3 << 6) | 0x29 = 0xE9.
char32_t next_scalar(std::string_view text, std::size_t& pos) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char c = b(pos);
  if (c < 0x80) {
    ++pos;
    return c;
  }
  if (c < 0xE0) {
    char32_t v = ((c & 0x1F) << 6) | (b(pos + 1) & 0x3F);
    pos += 2;
    return v;
  }
  if (c < 0xF0) {
    char32_t v = ((c & 0x0F) << 12) | ((b(pos + 1) & 0x3F) << 6) | (b(pos + 2) & 0x3F);
    pos += 3;
    return v;
  }
  char32_t v = ((c & 0x07) << 18) | ((b(pos + 1) & 0x3F) << 12) | ((b(pos + 2) & 0x3F) << 6) |
               (b(pos + 3) & 0x3F);
  pos += 4;
  return v;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t pos = start;
    if (!is_white_space(next_scalar(text, pos))) break;
    start = pos;
  }
  // Decoding only runs forward, so the end is found by remembering where the last non-white scalar
  // stopped: " a b " gives start 1 and end 4. All-white text leaves both at its size, an empty
  // view.
  std::size_t end = start;
  std::size_t pos = start;
  while (pos < text.size()) {
    const bool ws = is_white_space(next_scalar(text, pos));
    if (!ws) end = pos;
  }
  return text.substr(start, end - start);
}

std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (char ch : text) {
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string file_list_text(const std::vector<std::string>& files, std::size_t width) {
  std::vector<std::string> names;
  names.reserve(files.size());
  for (const auto& f : files) names.push_back(display_path(f));
  const auto joined = [&](std::size_t shown) {
    if (shown == names.size()) {
      if (shown <= 1) return shown ? names.front() : std::string();
      return fmt::format("{} and {}", fmt::join(names.begin(), names.end() - 1, ", "),
                         names.back());
    }
    return fmt::format("{} and {} more", fmt::join(names.begin(), names.begin() + shown, ", "),
                       names.size() - shown);
  };
  std::string text = joined(names.size());
  // At least one name, then as many as keep the line within its width.
  for (std::size_t shown = names.size(); shown > 1 && scalar_count(text) > width;) {
    // Measured afresh each time, since dropping a name can lengthen the text: for a, b, c at width
    // 8 the lengths go 10, 15, 12, and "a and 2 more" is returned although too wide.
    text = joined(--shown);
  }
  return text;
}

std::string_view utf8_head(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // In range, as the text is longer than `max_bytes`. For 61 C3 A9 cut at 2, the byte at 2 is a
  // continuation, so the cut moves to 1.
  std::size_t end = max_bytes;
  // Back off continuation bytes: the cut goes before the character they end.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace pondrik
