#pragma once
// A 128-bit fingerprint of some bytes (XXH3-128 from Debian's libxxhash): fast
// enough to take of every file a run touches, and wide enough that two
// different contents never share one in practice. Not for secrets: nothing
// here defends against someone crafting a collision.

#include <optional>
#include <string>
#include <string_view>

namespace pondrik {

// 32 lower-case hexadecimal digits.
std::string content_hash(std::string_view bytes);

// The same fingerprint of the bytes of the open file `fd` from where it
// stands, read in pieces so a large program never sits in memory whole;
// nothing when reading fails.
std::optional<std::string> content_hash_of_file(int fd);

}  // namespace pondrik
