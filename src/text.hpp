#pragma once
// Byte strings as text: lossy UTF-8 decoding, validation, Unicode white space,
// and cutting a text into pieces and lines.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pondrik {

// The bytes as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// Whether every byte is below 0x80: such a text is valid UTF-8 as it is.
bool is_ascii(std::string_view bytes);

// Decodes one scalar value of valid UTF-8 at `pos`, advancing `pos`.
char32_t next_scalar(std::string_view text, std::size_t& pos);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// `text` (valid UTF-8) without leading and trailing Unicode white space.
std::string_view trim_white_space(std::string_view text);

// Number of Unicode scalar values in valid UTF-8.
std::size_t scalar_count(std::string_view text);

// The pieces of `text` between the separators, in order, empty ones included,
// as a list such as PATH is read: "a::b" gives "a", "" and "b", and an empty
// text one empty piece.
std::vector<std::string_view> split(std::string_view text, char separator);

// The pieces of `text` each ended by the separator, as lines and git's
// NUL-ended lists are read: a last piece without one still counts, but the
// empty rest after a final separator does not, so an empty text has none.
std::vector<std::string_view> split_ended(std::string_view text, char separator);

// The lines of `text` without their "\n", as split_ended reads them.
inline std::vector<std::string_view> lines_of(std::string_view text) {
  return split_ended(text, '\n');
}

// The longest start of `text` (valid UTF-8) of at most `max_bytes` bytes that
// does not end inside a character.
std::string_view utf8_head(std::string_view text, std::size_t max_bytes);

// A path as shown to people: invalid UTF-8 replaced by U+FFFD.
inline std::string display_path(std::string_view path) {
  return utf8_lossy(path);
}

// "a.py, b.py and c.py", or as many names as fit in `width` and "and 120 more".
std::string file_list_text(const std::vector<std::string>& files, std::size_t width);

}  // namespace pondrik
