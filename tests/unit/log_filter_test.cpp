#include "log_filter.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace pondrik {
namespace {

TEST(LogFilter, ReadsLevelsAndOurTarget) {
  using L = spdlog::level::level_enum;
  const struct {
    std::string_view value;
    std::optional<L> level;
  } cases[] = {
      {"debug", L::debug},
      {"WARN", L::warn},
      {"error", L::err},  // the word people write, not spdlog's name
      {"info,pondrik=trace", L::trace},
      {"pondrik=off,debug", L::off},  // our directive wins wherever it stands
      {"pondrik::runner=debug", L::debug},
      {"other=trace", L::off},  // only another target: nothing of ours gets through
      {"other=trace,info", L::info},
      {"pondrikx=trace,warn", L::warn},
      {"", L::off},
      {",,", L::off},
      {"debug,", L::debug},
      {"verbose", std::nullopt},  // malformed: the caller keeps its default
      {"=debug", std::nullopt},
      {"pondrik=", std::nullopt},
      {"info,bogus", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(level_from_filter(c.value), c.level) << c.value;
}

}  // namespace
}  // namespace pondrik
