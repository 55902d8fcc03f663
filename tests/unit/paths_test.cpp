#include "runtime/paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/system.h"
#include "temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
constexpr char kSep = '\\';
#else
constexpr char kSep = '/';
#endif

// Restores the variables a test changes.
class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kNames) saved_.emplace_back(name, platform::getEnv(name));
  }
  void TearDown() override {
    for (auto& [name, value] : saved_) platform::setEnv(name, value);
  }
  static constexpr const char* kNames[] = {"LOCALAPPDATA", "XDG_CACHE_HOME", "HOME", "TMPDIR"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  testing::TempDir dir_;
};

TEST_F(PathsTest, LocalAppDataWithOrWithoutTrailingSeparator) {
  const std::string expected = dir_.str() + kSep + "Quorvel";
  for (const std::string& base : {dir_.str(), dir_.str() + kSep, dir_.str() + kSep + kSep}) {
    platform::setEnv("LOCALAPPDATA", base);
    EXPECT_EQ(config::DataDir(), expected) << base;
  }
  EXPECT_TRUE(fs::is_directory(expected));
  EXPECT_EQ(config::DBFile(), expected + kSep + "agent.db");
  EXPECT_EQ(config::StateFile(), expected + kSep + "agent-state.json");
  EXPECT_EQ(config::LogFile(), expected + kSep + "agent.log");
}

TEST_F(PathsTest, FolderDeletedWhileRunningIsCreatedAgain) {
  platform::setEnv("LOCALAPPDATA", dir_.str());
  std::string dir = config::DataDir();
  fs::remove_all(dir);
  ASSERT_FALSE(fs::exists(dir));
  config::LogFile();
  EXPECT_TRUE(fs::is_directory(dir));
}

#ifndef _WIN32
TEST_F(PathsTest, FolderIsOwnerOnlyWithMissingParents) {
  platform::setEnv("LOCALAPPDATA", dir_.str() + "/a/b");
  std::string dir = config::DataDir();
  EXPECT_EQ(dir, dir_.str() + "/a/b/Quorvel");
  for (const auto& p : {fs::path(dir), fs::path(dir_.str() + "/a")}) {
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all) << p;
  }
}

TEST_F(PathsTest, WithoutLocalAppDataTheCacheFolderThenTheTemporaryFolder) {
  struct Case {
    std::optional<std::string> localAppData, xdg, home;
    std::string expectedBase;
  };
  const std::string d = dir_.str();
  const Case cases[] = {
      {std::nullopt, d + "/xdg", d + "/home", d + "/xdg"},
      {"", d + "/xdg", d + "/home", d + "/xdg"},
      {std::nullopt, "", d + "/home", d + "/home/.cache"},
      {std::nullopt, "relative/cache", d + "/home", d + "/tmp"},
      {std::nullopt, std::nullopt, std::nullopt, d + "/tmp"},
  };
  platform::setEnv("TMPDIR", d + "/tmp");
  for (const auto& c : cases) {
    platform::setEnv("LOCALAPPDATA", c.localAppData);
    platform::setEnv("XDG_CACHE_HOME", c.xdg);
    platform::setEnv("HOME", c.home);
    EXPECT_EQ(config::DataDir(), c.expectedBase + "/Quorvel") << c.expectedBase;
  }
}

TEST_F(PathsTest, UncreatableFolderStillGivesThePath) {
  platform::setEnv("LOCALAPPDATA", dir_.str() + "/file");
  { std::ofstream(dir_.path() / "file") << "x"; }
  EXPECT_EQ(config::LogFile(), dir_.str() + "/file/Quorvel/agent.log");
}
#else
TEST_F(PathsTest, WithoutLocalAppDataTheUsersLocalApplicationDataFolder) {
  platform::setEnv("LOCALAPPDATA", std::nullopt);
  std::string dir = config::DataDir();
  EXPECT_TRUE(dir.ends_with("\\Quorvel")) << dir;
  EXPECT_TRUE(fs::is_directory(dir));
}
#endif

}  // namespace
}  // namespace quorvel
