#include "platform/autostart.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/command_line.h"
#include "platform/system.h"
#include "temp_dir.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/win/wide.h"
#endif

namespace quorvel::platform::autostart {
namespace {

#ifdef _WIN32

// A value of our own beside the real one, so tests never touch the agent's entry.
const std::string kTestEntry = "QuorvelAgentTest" + std::to_string(GetCurrentProcessId());
constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

struct RunValue {
  bool exists = false;
  DWORD type = 0;
  std::wstring data;
  DWORD bytes = 0;
};

RunValue readRunValue(const std::string& name) {
  RunValue v;
  HKEY key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return v;
  std::wstring wname(name.begin(), name.end());
  wchar_t buf[2048];
  v.bytes = sizeof buf;
  v.exists = RegQueryValueExW(key, wname.c_str(), nullptr, &v.type,
                              reinterpret_cast<BYTE*>(buf), &v.bytes) == ERROR_SUCCESS;
  if (v.exists) v.data.assign(buf, v.bytes / sizeof(wchar_t));
  RegCloseKey(key);
  return v;
}

void writeRunValue(const std::string& name, const std::wstring& data) {
  HKEY key;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  std::wstring wname(name.begin(), name.end());
  RegSetValueExW(key, wname.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                 static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
}

TEST(AutostartPlatform, RunValueHoldsTheQuotedPathAndComesAndGoes) {
  (void)Disable(kTestEntry);
  EXPECT_FALSE(IsEnabled(kTestEntry));
  ASSERT_TRUE(Enable(kTestEntry).ok());
  EXPECT_TRUE(IsEnabled(kTestEntry));

  wchar_t exe[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring want = L"\"" + std::wstring(exe, n) + L"\"";
  auto v = readRunValue(kTestEntry);
  EXPECT_EQ(v.type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(v.bytes, (want.size() + 1) * sizeof(wchar_t));  // terminator counted
  EXPECT_EQ(v.data, want + L'\0');

  ASSERT_TRUE(Disable(kTestEntry).ok());
  EXPECT_FALSE(IsEnabled(kTestEntry));
  EXPECT_FALSE(readRunValue(kTestEntry).exists);
  EXPECT_TRUE(Disable(kTestEntry).ok()) << "a missing value is no error";
}

TEST(AutostartPlatform, AnyValueOfThatNameCountsAsEnabled) {
  writeRunValue(kTestEntry, L"C:\\Old Place\\other.exe --flag");
  EXPECT_TRUE(IsEnabled(kTestEntry));
  ASSERT_TRUE(Disable(kTestEntry).ok());
  EXPECT_FALSE(IsEnabled(kTestEntry));
}

// An entry left by another build or an earlier install is told from the agent's own.
TEST(AutostartPlatform, OtherCommandNamesWhatAValueOfAnotherExecutableStarts) {
  wchar_t exe[MAX_PATH];
  std::wstring self(exe, GetModuleFileNameW(nullptr, exe, MAX_PATH));
  std::wstring upper = self;
  CharUpperW(upper.data());
  const struct {
    std::optional<std::wstring> value;
    std::optional<std::string> want;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {L"\"" + self + L"\"", std::nullopt},
      {L"\"" + upper + L"\"", std::nullopt},  // the same file
      {L"\"C:\\Old Place\\quorvel-agent.exe\"", "\"C:\\Old Place\\quorvel-agent.exe\""},
      {self, win::toUtf8(self)},  // not as the agent writes it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.value_or("(none)"));
    (void)Disable(kTestEntry);
    if (c.value) writeRunValue(kTestEntry, *c.value);
    EXPECT_EQ(OtherCommand(kTestEntry), c.want);
  }
  ASSERT_TRUE(Enable(kTestEntry).ok());
  EXPECT_EQ(OtherCommand(kTestEntry), std::nullopt);
  ASSERT_TRUE(Disable(kTestEntry).ok());
}

TEST(AutostartPlatform, NameWithAZeroCharacterIsRefused) {
  std::string bad("Quorvel\0Agent", 13);
  EXPECT_FALSE(Enable(bad).ok());
  EXPECT_FALSE(Disable(bad).ok());
  EXPECT_FALSE(IsEnabled(bad));
}

#else

std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// XDG_CONFIG_HOME and HOME pointed into a folder of the test, put back afterwards.
class AutostartPlatform : public ::testing::Test {
 protected:
  void SetUp() override {
    oldXdg_ = getEnv("XDG_CONFIG_HOME");
    oldHome_ = getEnv("HOME");
    setEnv("XDG_CONFIG_HOME", (dir_.path() / "config").string());
    setEnv("HOME", (dir_.path() / "home").string());
  }
  void TearDown() override {
    setEnv("XDG_CONFIG_HOME", oldXdg_);
    setEnv("HOME", oldHome_);
  }
  testing::TempDir dir_;
  std::optional<std::string> oldXdg_, oldHome_;
};

TEST_F(AutostartPlatform, EntryStartsTheRunningExecutableAndComesAndGoes) {
  auto entry = dir_.path() / "config" / "autostart" / "quorvel-agent.desktop";
  EXPECT_FALSE(IsEnabled());
  ASSERT_TRUE(Enable().ok());
  EXPECT_TRUE(IsEnabled());
  std::string text = readAll(entry);
  EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
  EXPECT_NE(text.find("\nExec=" + desktopEntryExecArgument(*executablePath()) + "\n"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(entry.string() + ".tmp"));

  ASSERT_TRUE(Disable().ok());
  EXPECT_FALSE(IsEnabled());
  EXPECT_TRUE(Disable().ok()) << "a missing entry is no error";
}

TEST_F(AutostartPlatform, AnyFileOfThatNameCountsAsEnabled) {
  std::filesystem::create_directories(dir_.path() / "config" / "autostart");
  std::ofstream(dir_.path() / "config" / "autostart" / "quorvel-agent.desktop") << "junk";
  EXPECT_TRUE(IsEnabled());
}

// An entry left by another build or an earlier install is told from the agent's own and
// from one the desktop's settings switched off.
TEST_F(AutostartPlatform, OtherCommandNamesWhatAnEntryOfAnotherExecutableStarts) {
  const auto path = dir_.path() / "config" / "autostart" / "quorvel-agent.desktop";
  const std::string old = "\"/home/ann/quorvel/build/release/quorvel-agent\"";
  const std::string self = desktopEntryExecArgument(*executablePath());
  const struct {
    std::optional<std::string> text;
    std::optional<std::string> want;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"[Desktop Entry]\nType=Application\nExec=" + self + "\n", std::nullopt},
      {"[Desktop Entry]\r\nExec = " + old + "\r\n", old},
      {"[Desktop Entry]\nExec=" + old + "\n[Desktop Action New]\nExec=" + self + "\n", old},
      {"[Desktop Entry]\nType=Application\n", ""},
      {"[Desktop Entry]\nExec=" + old + "\nHidden=true\n", std::nullopt},
      {"[Desktop Entry]\nExec=" + old + "\nX-GNOME-Autostart-enabled=false\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("(no entry)"));
    std::filesystem::remove(path);
    if (c.text) {
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << *c.text;
    }
    EXPECT_EQ(OtherCommand(), c.want);
  }
  ASSERT_TRUE(Enable().ok());
  EXPECT_EQ(OtherCommand(), std::nullopt);
}

TEST_F(AutostartPlatform, FallsBackToDotConfigWhenTheVariableIsUnsetOrRelative) {
  for (std::optional<std::string> xdg : {std::optional<std::string>{}, std::optional<std::string>{"rel/dir"}}) {
    setEnv("XDG_CONFIG_HOME", xdg);
    ASSERT_TRUE(Enable().ok());
    EXPECT_TRUE(std::filesystem::exists(dir_.path() / "home" / ".config" / "autostart" /
                                        "quorvel-agent.desktop"));
    ASSERT_TRUE(Disable().ok());
  }
}

#endif

}  // namespace
}  // namespace quorvel::platform::autostart
