#include "platform/command_line.h"

#include <gtest/gtest.h>

namespace quorvel::platform {
namespace {

TEST(CommandLine, WindowsArgumentQuoting) {
  struct Case {
    const char* arg;
    const char* want;
  } cases[] = {
      {R"(C:\Users\ann\AppData\Local\Quorvel)", R"(C:\Users\ann\AppData\Local\Quorvel)"},
      {R"(C:\Users\Ann Lee\AppData\Local\Quorvel)", R"("C:\Users\Ann Lee\AppData\Local\Quorvel")"},
      {"", R"("")"},
      {R"(C:\a b\)", R"("C:\a b\\")"},       // a trailing backslash must not eat the quote
      {R"(a"b)", R"("a\"b")"},
      {R"(a\"b c)", R"("a\\\"b c")"},
      {R"(a\\b c)", R"("a\\b c")"},          // backslashes not before a quote stay single
  };
  for (const auto& c : cases) EXPECT_EQ(quoteWindowsArgument(c.arg), c.want) << c.arg;
}

TEST(CommandLine, DesktopEntryExecArgument) {
  struct Case {
    const char* arg;
    const char* want;
  } cases[] = {
      {"/opt/quorvel/quorvel-agent", R"("/opt/quorvel/quorvel-agent")"},
      {"/home/ann/my apps/agent", R"("/home/ann/my apps/agent")"},
      // Quote rule first (\" \` \$ \\), then the string escape doubles each backslash.
      {R"(/a"b)", R"("/a\\"b")"},
      {"/a`b$c", R"("/a\\`b\\$c")"},
      {R"(/a\b)", R"("/a\\\\b")"},
      {"/100%/agent", R"("/100%%/agent")"},
      {"/a\nb", R"("/a\nb")"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktopEntryExecArgument(c.arg), c.want) << c.arg;
}

}  // namespace
}  // namespace quorvel::platform
