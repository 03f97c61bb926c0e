/*
 * Checks the text an Error renders to as contexts are put in front of its causes, and that its
 * kind goes along with each copy.
 */
#include "error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace pondrik {
namespace {

TEST(Error, RendersChainJoinedByColons) {
  // ENOENT is 2 on Linux, which gives the closing "(os error 2)".
  Error e = os_error("cannot read /x", ENOENT).context("[tool.pondrik] in pyproject.toml");
  EXPECT_EQ(e.render(),
            "[tool.pondrik] in pyproject.toml: cannot read /x: No such file or directory (os "
            "error 2)");
  // With no causes, no colon is added.
  EXPECT_EQ((Error{"plain", {}}.render()), "plain");
}

TEST(Error, ContextKeepsTheOriginalUntouchedWhenCopied) {
  const Error inner{"inner", {"cause"}};
  const Error outer = inner.context("outer");
  EXPECT_EQ(inner.render(), "inner: cause");
  EXPECT_EQ(outer.render(), "outer: inner: cause");
}

TEST(Error, ARefusalStaysOneThroughItsContext) {
  const Error refused = refuse("no virtualenv").error();
  EXPECT_EQ(refused.kind, ErrorKind::Refusal);
  // The caller still sees a refusal after wrapping.
  EXPECT_EQ(refused.context("outer").kind, ErrorKind::Refusal);
  EXPECT_EQ(fail("broken").error().kind, ErrorKind::Failure);
}

}  // namespace
}  // namespace pondrik
