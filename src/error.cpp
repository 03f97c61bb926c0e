/*
 * Builds error chains from the top down: each new context pushes the old message into the causes,
 * and render joins them in that order.
 */
#include "error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace pondrik {

std::string Error::render() const {
  std::string out = message;
  for (const auto& cause : causes) {
    out += ": ";
    out += cause;
  }
  return out;
}

Error Error::context(std::string context) const& {
  // The copy is a temporary, so this picks the && overload instead of calling itself.
  return Error(*this).context(std::move(context));
}

Error Error::context(std::string context) && {
  // Must run before message is overwritten: "b" over {"c"} given "a" becomes "a" over {"b", "c"}.
  causes.insert(causes.begin(), std::move(message));
  message = std::move(context);
  return std::move(*this);
}

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, errnum);
}

Error os_error(int errnum) {
  return Error{os_error_text(errnum), {}};
}

Error os_error(std::string context, int errnum) {
  return Error{std::move(context), {os_error_text(errnum)}};
}

}  // namespace pondrik
