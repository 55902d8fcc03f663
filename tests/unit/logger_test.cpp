#include "runtime/logger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/system.h"
#include "temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>

#include <csignal>
#endif

namespace quorvel {
namespace {

std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Logger, LineFormatAndSingleLineFeed) {
  const std::regex shape(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} shutting down\n)");
  auto now = std::chrono::system_clock::now();
  EXPECT_TRUE(std::regex_match(Logger::formatLine(now, "shutting down"), shape));
  EXPECT_TRUE(std::regex_match(Logger::formatLine(now, "shutting down\n"), shape));
  EXPECT_EQ(Logger::formatLine(now, "").back(), '\n');
}

TEST(Logger, MicrosecondsAreTruncatedNotRounded) {
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) +
           std::chrono::nanoseconds(123456999);
  std::string line = Logger::formatLine(t, "x");
  EXPECT_EQ(line.substr(19, 11), ".123456 x\n");
}

TEST(Logger, AppendsToAnExistingFileAndKeepsItsLines) {
  testing::TempDir dir;
  auto path = dir.path() / "agent.log";
  { std::ofstream(path, std::ios::binary) << "old line\n"; }
  Logger log;
  ASSERT_TRUE(log.open(path.string()));
  log.log("first");
  log.close();
  Logger again;
  ASSERT_TRUE(again.open(path.string()));
  again.log("second\n");
  again.close();
  std::string text = readAll(path);
  EXPECT_EQ(text.rfind("old line\n", 0), 0u);
  EXPECT_NE(text.find(" first\n"), std::string::npos);
  EXPECT_NE(text.find(" second\n"), std::string::npos);
  EXPECT_EQ(text.find("\n\n"), std::string::npos);
}

TEST(Logger, ConcurrentWritersNeverInterleaveWithinALine) {
  testing::TempDir dir;
  auto path = dir.path() / "agent.log";
  // Two loggers on one file stand for two agent processes sharing the log.
  Logger a, b;
  ASSERT_TRUE(a.open(path.string()));
  ASSERT_TRUE(b.open(path.string()));
  const std::string longA(300, 'a'), longB(300, 'b');
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) (t % 2 ? a : b).log(t % 2 ? longA : longB);
    });
  }
  for (auto& w : writers) w.join();
  a.close();
  b.close();
  std::istringstream lines(readAll(path));
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    ASSERT_EQ(line.size(), 27u + 300u) << line;
    std::string body = line.substr(27);
    EXPECT_TRUE(body == longA || body == longB);
  }
  EXPECT_EQ(count, 800);
}

#ifndef _WIN32
// A file size limit makes the system take only part of a write, as a full disk does.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::uintmax_t bytes) {
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limited = old_;
    limited.rlim_cur = static_cast<rlim_t>(bytes);
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit old_{};
  void (*oldHandler_)(int) = nullptr;
};

TEST(Logger, ALineTheDiskCutsShortLeavesNoPartOfItBehindAndIsWrittenLater) {
  testing::TempDir dir;
  auto path = dir.path() / "agent.log";
  Logger log;
  ASSERT_TRUE(log.open(path.string()));
  log.log("before");
  const auto size = std::filesystem::file_size(path);
  // Room for nothing, for one byte, and for part of the line.
  const std::vector<std::uintmax_t> rooms = {0, 1, 40};
  for (std::uintmax_t room : rooms) {
    SCOPED_TRACE(room);
    {
      FileSizeLimit limit(size + room);
      log.log(std::string(100, 'a' + static_cast<char>(room % 26)));
    }
    EXPECT_EQ(std::filesystem::file_size(path), size);
  }
  // Once the file takes lines again, the ones it did not take come first, whole.
  log.log("after");
  log.close();
  std::istringstream lines(readAll(path));
  std::vector<std::string> messages;
  for (std::string line; std::getline(lines, line);) messages.push_back(line.substr(27));
  std::vector<std::string> want = {"before"};
  for (std::uintmax_t room : rooms)
    want.push_back(std::string(100, 'a' + static_cast<char>(room % 26)));
  want.push_back("after");
  EXPECT_EQ(messages, want);
}

TEST(Logger, WhatTheFileCannotTakeIsKeptUpToALimitAndTheRestCounted) {
  testing::TempDir dir;
  auto path = dir.path() / "agent.log";
  Logger log;
  ASSERT_TRUE(log.open(path.string()));
  log.log("before");
  const std::string line(200, 'x');
  const std::size_t kept = Logger::kUnwrittenLimit / (27 + line.size() + 1);
  {
    FileSizeLimit limit(std::filesystem::file_size(path));
    for (std::size_t i = 0; i < kept + 5; ++i) log.log(line);
  }
  log.log("after");
  log.close();
  std::istringstream lines(readAll(path));
  std::vector<std::string> messages;
  for (std::string l; std::getline(lines, l);) messages.push_back(l.substr(27));
  ASSERT_EQ(messages.size(), kept + 3);
  EXPECT_EQ(messages.front(), "before");
  EXPECT_EQ(std::count(messages.begin(), messages.end(), line), static_cast<long>(kept));
  EXPECT_EQ(messages[kept + 1], "log: 5 lines could not be written");
  EXPECT_EQ(messages.back(), "after");
}
#else
// A file of `size` bytes, all of them a hole where the system allows it.
void makeFile(const std::filesystem::path& path, std::uintmax_t size) {
  HANDLE h = CreateFileW(path.wstring().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  LARGE_INTEGER end{};
  end.QuadPart = static_cast<LONGLONG>(size);
  EXPECT_TRUE(SetFilePointerEx(h, end, nullptr, FILE_BEGIN) && SetEndOfFile(h));
  CloseHandle(h);
}

// Under Wine, the logger_short_write test sets a file size limit of that many bytes on the
// process (ulimit -f): a write across it is cut short, as at the end of a full disk.
TEST(Logger, ALineCutShortAtTheEndOfTheVolumeLeavesNoPartOfItBehind) {
  const auto limit = platform::getEnv("QUORVEL_TEST_FILE_SIZE_LIMIT");
  if (!limit) GTEST_SKIP() << "needs a file size limit on the process";
  for (std::uintmax_t room : {0, 1, 40}) {
    SCOPED_TRACE(room);
    testing::TempDir dir;
    auto path = dir.path() / "agent.log";
    const std::uintmax_t size = std::stoull(*limit) - room;
    makeFile(path, size);
    Logger log;
    ASSERT_TRUE(log.open(path.string()));
    log.log(std::string(100, 'x'));
    EXPECT_EQ(std::filesystem::file_size(path), size);
    log.close();
  }
}
#endif

TEST(Logger, OpenFailsQuietlyWhereTheFolderIsMissing) {
  testing::TempDir dir;
  Logger log;
  EXPECT_FALSE(log.open((dir.path() / "missing" / "agent.log").string()));
  log.log("goes to standard error");
}

}  // namespace
}  // namespace quorvel
