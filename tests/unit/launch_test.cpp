#include "platform/launch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/signals.h"
#include "platform/system.h"
#include "temp_dir.h"

#ifndef ARGV_ECHO
#error "ARGV_ECHO names the helper program"
#endif

namespace quorvel::platform {
namespace {

using namespace std::chrono_literals;

std::string waitForFile(const std::filesystem::path& p) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    if (!ss.str().empty()) return ss.str();
    std::this_thread::sleep_for(20ms);
  }
  return {};
}

std::string helperPath() {
  // Next to the test program.
  auto exe = executablePath();
  return joinPath(std::filesystem::path(*exe).parent_path().string(), ARGV_ECHO);
}

TEST(Launch, EachArgumentArrivesWholeWithoutAShell) {
  testing::TempDir dir;
  auto out = dir.path() / "out dir";
  std::filesystem::create_directories(out);
  auto file = out / "args.txt";
  std::vector<std::string> args = {file.string(), "C:\\Users\\Ann Lee\\Quorvel",
                                   "trailing\\ b\\", "q\"uote", "$(echo no) & | ;"};
  ASSERT_TRUE(startDetached(helperPath(), args).ok());
  std::string want;
  for (std::size_t i = 1; i < args.size(); ++i) want += args[i] + "\n";
  EXPECT_EQ(waitForFile(file), want);
}

TEST(Launch, MissingProgramIsAnError) {
  EXPECT_FALSE(startDetached("/no/such/program-quorvel", {}).ok());
}

#ifndef _WIN32
TEST(Launch, StartedProgramDoesNotInheritTheHeldStopSignals) {
  listenForStopSignals();
  testing::TempDir dir;
  auto file = dir.path() / "mask.txt";
  // sed writes the line itself: a shell in between would clear the mask on its own.
  ASSERT_TRUE(
      startDetached("sed", {"-n", "/^SigBlk/w " + file.string(), "/proc/self/status"}).ok());
  EXPECT_EQ(waitForFile(file), "SigBlk:\t0000000000000000\n");
}
#endif

}  // namespace
}  // namespace quorvel::platform
