#include "core/base64.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(Base64, KnownVectorsBothWays) {
  struct Case {
    std::string bytes, text;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
               {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}, {std::string("\0\xff\xfe", 3), "AP/+"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64::encode(c.bytes), c.text);
    EXPECT_EQ(base64::decode(c.text), c.bytes) << c.text;
  }
}

TEST(Base64, RefusesWhatIsNotCanonical) {
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zh==", "Zm8", "Zm9=v", "Zg==Zg==", "Zm 9v", "Zm9v\n",
                          "Zm-_", "====", "Zm9v="}) {
    EXPECT_FALSE(base64::decode(bad)) << bad;
  }
}

}  // namespace
}  // namespace quorvel
