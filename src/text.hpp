#pragma once
// Byte strings as text: lossy UTF-8 decoding, validation and Unicode white space.

#include <cstdint>
#include <string>
#include <string_view>

namespace pondrik {

// The bytes as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Decodes one scalar value of valid UTF-8 at `pos`, advancing `pos`.
char32_t next_scalar(std::string_view text, std::size_t& pos);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// `text` (valid UTF-8) without leading and trailing Unicode white space.
std::string_view trim_white_space(std::string_view text);

// Number of Unicode scalar values in valid UTF-8.
std::size_t scalar_count(std::string_view text);

// A path as shown to people: invalid UTF-8 replaced by U+FFFD.
inline std::string display_path(std::string_view path) {
  return utf8_lossy(path);
}

}  // namespace pondrik
