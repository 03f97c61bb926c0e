#pragma once
// The one error type: a message plus the ordered chain of causes below it.
// Each layer puts its own context line on top as the error travels up; only
// main prints it.

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace pondrik {

struct Error {
  std::string message;
  std::vector<std::string> causes;  // outermost first, the root cause last

  // The alternate rendering: the message and every cause joined by ": ".
  std::string render() const;

  // This error with `context` as its new message and the old chain below it.
  Error context(std::string context) const&;
  Error context(std::string context) &&;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) {
  return std::unexpected(std::move(e));
}
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message), {}});
}

// The system's text for an errno value followed by " (os error N)": the
// published form of every operating-system error, kept as it is.
std::string os_error_text(int errnum);
Error os_error(int errnum);
// An error with `context` as its message and the operating-system error as cause.
Error os_error(std::string context, int errnum);

}  // namespace pondrik
