#include "error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace pondrik {
namespace {

TEST(Error, RendersChainJoinedByColons) {
  Error e = os_error("cannot read /x", ENOENT).context("[tool.pondrik] in pyproject.toml");
  EXPECT_EQ(e.render(),
            "[tool.pondrik] in pyproject.toml: cannot read /x: No such file or directory (os "
            "error 2)");
  EXPECT_EQ((Error{"plain", {}}.render()), "plain");
}

TEST(Error, ContextKeepsTheOriginalUntouchedWhenCopied) {
  const Error inner{"inner", {"cause"}};
  const Error outer = inner.context("outer");
  EXPECT_EQ(inner.render(), "inner: cause");
  EXPECT_EQ(outer.render(), "outer: inner: cause");
}

}  // namespace
}  // namespace pondrik
