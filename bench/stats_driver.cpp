// Runs the stats core on a log file directly, for timing it before the command
// line reaches it: stats_driver PATH DAYS [--json]
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "clock.hpp"
#include "output.hpp"
#include "stats.hpp"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  pondrik::Stats args;
  args.days = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
  args.json = argc > 3 && std::strcmp(argv[3], "--json") == 0;
  pondrik::Output out;
  auto printed = pondrik::print_stats(argv[1], args, pondrik::now_unix_seconds(), out);
  if (printed) printed = out.flush();
  if (!printed) {
    fmt::print(stderr, "pondrik: {}\n", printed.error().render());
    return 2;
  }
  return 0;
}
