#include "platform/secret.h"

#include <gtest/gtest.h>

#include <barrier>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/system.h"
#include "temp_dir.h"

namespace quorvel::platform {
namespace {

// The user's real configuration must stay untouched: on Linux the key goes to a
// temporary XDG_CONFIG_HOME. (DPAPI under Wine keeps its keys in the test prefix.)
class SecretTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedXdg_ = getEnv("XDG_CONFIG_HOME");
    savedHome_ = getEnv("HOME");
    setEnv("XDG_CONFIG_HOME", config_.str());
  }
  void TearDown() override {
    setEnv("XDG_CONFIG_HOME", savedXdg_);
    setEnv("HOME", savedHome_);
  }
  std::filesystem::path keyFile() const { return config_.path() / "Quorvel" / "token.key"; }

  testing::TempDir config_;
  std::optional<std::string> savedXdg_, savedHome_;
};

TEST_F(SecretTest, RoundTripHidesTheSecret) {
  auto p = userSecretProtector();
  for (std::string secret : {std::string("eyJhbGciOiJIUzI1NiJ9.payload.sig"), std::string("\xc3\xa9\xe2\x82\xac"),
                             std::string(5000, 't'), std::string("a\0b", 3)}) {
    auto stored = p->protect(secret);
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_TRUE(isProtectedText(*stored)) << *stored;
    EXPECT_EQ(stored->find(secret.substr(0, 8)), std::string::npos);
    auto back = p->unprotect(*stored);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, secret);
    // A fresh protector of the same user reads it too.
    auto again = userSecretProtector()->unprotect(*stored);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(*again, secret);
  }
}

TEST_F(SecretTest, ForeignOrDamagedTextsDoNotUnprotect) {
  auto p = userSecretProtector();
  auto stored = p->protect("the-token");
  ASSERT_TRUE(stored);
  std::string flipped = *stored;
  char& c = flipped[flipped.size() - 6];
  c = c == 'A' ? 'B' : 'A';
  for (const std::string& bad :
       {std::string("the-token"), std::string(""), flipped, stored->substr(0, stored->size() - 4),
        std::string(kDpapiMarker) + "!!!!", std::string(kSecretboxMarker) + "AAAA",
        std::string(kDpapiMarker) + "AAAA"}) {
    EXPECT_FALSE(p->unprotect(bad)) << bad;
  }
}

#ifndef _WIN32
TEST_F(SecretTest, KeyFileIsPrivateAndOutsideTheDataFolder) {
  ASSERT_FALSE(std::filesystem::exists(keyFile()));
  // Reading needs the key but never makes one.
  EXPECT_FALSE(userSecretProtector()->unprotect(std::string(kSecretboxMarker) + std::string(64, 'A')));
  EXPECT_FALSE(std::filesystem::exists(keyFile()));

  auto stored = userSecretProtector()->protect("the-token");
  ASSERT_TRUE(stored);
  ASSERT_TRUE(std::filesystem::exists(keyFile()));
  EXPECT_EQ(std::filesystem::file_size(keyFile()), 32u);
  EXPECT_EQ(std::filesystem::status(keyFile()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(std::filesystem::status(keyFile().parent_path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  // No temporary files left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(keyFile().parent_path()), {}), 1);

  // Another user's key (another configuration folder) cannot read it.
  testing::TempDir other;
  setEnv("XDG_CONFIG_HOME", other.str());
  EXPECT_FALSE(userSecretProtector()->unprotect(*stored));
}

TEST_F(SecretTest, FallsBackToDotConfigUnderHome) {
  testing::TempDir home;
  setEnv("XDG_CONFIG_HOME", std::nullopt);
  setEnv("HOME", home.str());
  ASSERT_TRUE(userSecretProtector()->protect("x"));
  EXPECT_TRUE(std::filesystem::exists(home.path() / ".config" / "Quorvel" / "token.key"));
  setEnv("XDG_CONFIG_HOME", "relative/dir");
  ASSERT_TRUE(userSecretProtector()->protect("x"));
  EXPECT_FALSE(std::filesystem::exists("relative"));
}

TEST_F(SecretTest, RacingCreatorsAgreeOnOneKey) {
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  std::vector<std::string> stored(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto p = userSecretProtector();
      start.arrive_and_wait();
      auto s = p->protect("token-" + std::to_string(i));
      if (s) stored[i] = *s;
    });
  }
  for (auto& t : threads) t.join();
  auto reader = userSecretProtector();
  for (int i = 0; i < kThreads; ++i) {
    auto back = reader->unprotect(stored[i]);
    ASSERT_TRUE(back) << i;
    EXPECT_EQ(*back, "token-" + std::to_string(i));
  }
}

TEST_F(SecretTest, DamagedKeyFileIsAnErrorNotAReplacement) {
  std::filesystem::create_directories(keyFile().parent_path());
  { std::ofstream(keyFile(), std::ios::binary) << "short"; }
  auto r = userSecretProtector()->protect("x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("damaged"), std::string::npos) << r.error().message;
  EXPECT_EQ(std::filesystem::file_size(keyFile()), 5u);
}
#endif

}  // namespace
}  // namespace quorvel::platform
