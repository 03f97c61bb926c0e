#pragma once
// The one error type: a message plus the ordered chain of causes below it.
// Each layer puts its own context line on top as the error travels up; only
// main prints it.
//
// Every text pondrik prints, its errors and its messages alike, stays word for
// word once published, however odd it reads ("panicked", "failed to write
// whole buffer", "data did not match any variant of untagged enum StepSpec"):
// users' scripts and the coding agents working in their repositories match
// these texts. Code that keeps such a text says so with "published wording".

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace pondrik {

// What an error means for the run, so main can tell the exit status by it.
enum class ErrorKind {
  // pondrik could not do what was asked: exit status 2.
  Failure,
  // pondrik will not run the hook until the user acts (no usable .venv, what
  // a stopped run left behind): the commit is blocked, exit status 1.
  Refusal,
};

struct Error {
  std::string message;
  std::vector<std::string> causes;  // outermost first, the root cause last
  ErrorKind kind = ErrorKind::Failure;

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
inline std::unexpected<Error> refuse(std::string message) {
  return std::unexpected(Error{std::move(message), {}, ErrorKind::Refusal});
}

// The system's text for an errno value followed by " (os error N)": the
// published form of every operating-system error.
std::string os_error_text(int errnum);
Error os_error(int errnum);
// An error with `context` as its message and the operating-system error as cause.
Error os_error(std::string context, int errnum);

}  // namespace pondrik
