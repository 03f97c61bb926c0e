/*
 * Hashes bytes with XXH3-128, either from memory in one call or from a descriptor through a
 * streaming state; both ways share one formatter, so equal bytes give equal text.
 */
#include "content_hash.hpp"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <errno.h>
#include <unistd.h>

#include <array>
#include <memory>

#include <fmt/format.h>

namespace pondrik {

namespace {

std::string hex(XXH128_hash_t h) {
  return fmt::format("{:016x}{:016x}", h.high64, h.low64);
}

}  // namespace

std::string content_hash(std::string_view bytes) {
  return hex(XXH3_128bits(bytes.data(), bytes.size()));
}

std::optional<std::string> content_hash_of_file(int fd) {
  const std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> state(XXH3_createState(),
                                                                       &XXH3_freeState);
  // A state that cannot be allocated or reset also gives nothing, before any byte is read.
  if (!state || XXH3_128bits_reset(state.get()) != XXH_OK) return std::nullopt;
  std::array<char, 1 << 16> buffer;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    // Only the first n bytes are fresh; the rest of the buffer is unset or left from an earlier
    // read.
    XXH3_128bits_update(state.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  return hex(XXH3_128bits_digest(state.get()));
}

}  // namespace pondrik
