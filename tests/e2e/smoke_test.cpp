/*
 * Runs the built binary with --version and expects exit status 0.
 */
#include <gtest/gtest.h>

#include "harness.hpp"

TEST(Smoke, BinaryRuns) {
  auto r = harness::pondrik({"--version"});
  EXPECT_EQ(r.exit, 0);
}
