#include "core/unicode.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

std::string utf8(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) unicode::appendUtf8(out, c);
  return out;
}

TEST(Unicode, TablesComeFromAKnownVersion) { EXPECT_EQ(unicode::version(), "15.0.0"); }

TEST(Unicode, InvalidUtf8BecomesOneReplacementPerMaximalIllFormedPart) {
  const struct {
    std::string in;
    std::u32string out;
  } cases[] = {
      {"a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", U"a\u00e9\u20ac\U0001F600"},
      {"\xc0\x80", U"\ufffd\ufffd"},                // overlong
      {"\xed\xa0\x80", U"\ufffd\ufffd\ufffd"},      // a surrogate
      {"\xf4\x90\x80\x80", U"\ufffd\ufffd\ufffd\ufffd"},  // beyond U+10FFFF
      {"x\xe2\x82", U"x\ufffd"},                    // cut short at the end
      {"\xf0\x9f\x98z", U"\ufffdz"},                // cut short before another character
      {"\xff\x80", U"\ufffd\ufffd"},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode::decodeUtf8(c.in), c.out) << c.in;
}

TEST(Unicode, Utf16WithUnpairedSurrogatesBecomesUtf8WithReplacements) {
  const struct {
    std::u16string in;
    std::u32string out;
  } cases[] = {
      {u"Caf\u00e9 \U0001F600", U"Caf\u00e9 \U0001F600"},
      {std::u16string{0xD83D}, U"\ufffd"},                  // high surrogate at the end
      {std::u16string{0xDE00, u'a'}, U"\ufffda"},           // low surrogate alone
      {std::u16string{0xD83D, u'a', 0xDE00}, U"\ufffda\ufffd"},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode::utf16ToUtf8(c.in), utf8(c.out));
}

TEST(Unicode, SimpleCaseMappingCoversAllScripts) {
  const struct {
    char32_t c, lower, upper;
  } cases[] = {
      {U'A', U'a', U'A'},
      {U'z', U'z', U'Z'},
      {U'\u00c9', U'\u00e9', U'\u00c9'},          // É
      {U'\u00df', U'\u00df', U'\u00df'},          // ß: "SS" is a full mapping only
      {U'\u1e9e', U'\u00df', U'\u1e9e'},          // ẞ
      {U'\u0100', U'\u0101', U'\u0100'},          // alternating Latin Extended-A ...
      {U'\u0101', U'\u0101', U'\u0100'},
      {U'\u012f', U'\u012f', U'\u012e'},          // ... up to its last pair
      {U'\u0130', U'i', U'\u0130'},               // İ: simple lower is plain i
      {U'\u0131', U'\u0131', U'I'},               // ı
      {U'\u017f', U'\u017f', U'S'},               // long s
      {U'\u01c5', U'\u01c6', U'\u01c4'},          // ǅ title case
      {U'\u03a3', U'\u03c3', U'\u03a3'},          // Σ
      {U'\u03c2', U'\u03c2', U'\u03a3'},          // final ς
      {U'\u0416', U'\u0436', U'\u0416'},          // Ж
      {U'\u10d0', U'\u10d0', U'\u1c90'},          // Georgian Mkhedruli
      {U'\u13a0', U'\uab70', U'\u13a0'},          // Cherokee
      {U'\u212a', U'k', U'\u212a'},               // Kelvin sign
      {U'\uff21', U'\uff41', U'\uff21'},          // fullwidth A
      {U'\U00010400', U'\U00010428', U'\U00010400'},  // Deseret
      {U'\U0001E900', U'\U0001E922', U'\U0001E900'},  // Adlam
      {U'\u4e2d', U'\u4e2d', U'\u4e2d'},          // no case
      {U'1', U'1', U'1'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c.c));
    EXPECT_EQ(unicode::toLower(c.c), c.lower);
    EXPECT_EQ(unicode::toUpper(c.c), c.upper);
  }
  EXPECT_EQ(unicode::toLower("\xc3\x89" "DITEUR.EXE \xce\xa3\xce\x9f\xce\xa6\xce\x8a\xce\x91 \xff"),
            "\xc3\xa9" "diteur.exe \xcf\x83\xce\xbf\xcf\x86\xce\xaf\xce\xb1 \xef\xbf\xbd");
}

TEST(Unicode, TrimRemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  const struct {
    std::string in, out;
  } cases[] = {
      {" \t\r\n chrome.exe \n", "chrome.exe"},
      {"\xc2\xa0\xe3\x80\x80steam.exe\xe2\x80\xa8\xc2\x85", "steam.exe"},  // NBSP, ideographic, LS, NEL
      {"\xe2\x80\x8a" "a b\xe2\x80\x83" "c\xe2\x80\xaf", "a b\xe2\x80\x83" "c"},
      {"\xe2\x80\x8b" "x\xe2\x80\x8b", "\xe2\x80\x8b" "x\xe2\x80\x8b"},  // zero width space is not white
      {"x \xff", "x \xff"},                    // an invalid byte ends the trimming
      {"\xe3\x80", "\xe3\x80"},
      {" \t\xe3\x80\x80 ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode::trimSpace(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quorvel
