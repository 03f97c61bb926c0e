// The process module: executable search on a given PATH and what spawn refuses.

#include "process.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace pondrik {
namespace {

namespace fs = std::filesystem;

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.created());
    dir_ = tmp_.path();
  }
  void file(const std::string& rel, mode_t mode) {
    fs::create_directories(fs::path(dir_ / rel).parent_path());
    std::ofstream(dir_ / rel) << "#!/bin/sh\nexit 0\n";
    ::chmod((dir_ / rel).c_str(), mode);
  }
  std::string p(const std::string& rel) { return (dir_ / rel).string(); }
  TempDir tmp_{"pondrik-process"};
  fs::path dir_;
};

TEST_F(ProcessTest, SpawnRefusesAWordWithANul) {
  file("b/tool", 0755);
  SpawnRequest request;
  request.program = p("b/tool");
  request.argv = {"tool", std::string("a\0b", 3)};
  auto child = spawn(request);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().render(), "nul byte found in provided data");
}

}  // namespace
}  // namespace pondrik
