#include "core/quote.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(Quote, EscapesWhatWouldBreakOrHideInALogLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"Ann", R"("Ann")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"a\nb\tc\r", R"("a\nb\tc\r")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f\x1b", R"("\x7f\x1b")"},
      {"bad \xff byte", R"("bad \xff byte")"},
      {"line\u2028sep", R"("line\u2028sep")"},
      {"Zoë 東京 🙂", "\"Zoë 東京 🙂\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quote(in), want) << want;
}

}  // namespace
}  // namespace quorvel
