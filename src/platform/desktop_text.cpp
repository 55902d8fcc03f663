#include "platform/desktop_text.h"

#include <algorithm>

#include "core/unicode.h"

namespace quorvel::platform {

std::string exeBaseName(std::string_view path) {
  std::size_t slash = path.find_last_of("\\/");
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return unicode::toLower(path);
}

std::string friendlyAppName(std::string_view exeName) {
  constexpr std::string_view kEnding = ".exe";
  if (exeName.size() >= kEnding.size() &&
      exeName.substr(exeName.size() - kEnding.size()) == kEnding)
    exeName.remove_suffix(kEnding.size());
  if (exeName.empty()) return {};
  std::string out;
  char32_t first;
  if (std::size_t n = unicode::decodeOne(exeName, &first)) {
    unicode::appendUtf8(out, unicode::toUpper(first));
    exeName.remove_prefix(n);
  }
  // A first byte that starts no character is kept as it is, like all the rest.
  out.append(exeName);
  return out;
}

bool isAppFrameHost(std::string_view exeName) { return exeName == "applicationframehost.exe"; }

std::string foregroundExeName(const WindowOwner& window, std::span<const WindowOwner> children) {
  std::string_view exe = window.exeName;
  if (isAppFrameHost(exe)) {
    auto hosted = std::find_if(children.begin(), children.end(), [&](const WindowOwner& child) {
      return child.pid != window.pid && !child.exeName.empty();
    });
    if (hosted != children.end()) exe = hosted->exeName;
  }
  if (exe == "lockapp.exe" || exe == "logonui.exe") return {};
  return std::string(exe);
}

std::int64_t idleSeconds(std::uint32_t tickNow, std::uint32_t lastInputTick) {
  // Unsigned subtraction is modulo 2^32, so a wrap in between still gives the distance.
  std::uint32_t elapsed = tickNow - lastInputTick;
  return static_cast<std::int64_t>(elapsed / 1000);
}

std::string windowTitleText(std::u16string_view buffer, int copied) {
  if (copied <= 0) return {};
  std::size_t limit =
      std::min({static_cast<std::size_t>(copied), buffer.size(), kWindowTitleUnits - 1});
  std::u16string_view title = buffer.substr(0, limit);
  title = title.substr(0, title.find(u'\0'));
  return unicode::utf16ToUtf8(title);
}

namespace {

std::string titleOfCodePoints(std::u32string_view text) {
  std::u16string units;
  for (char32_t c : text) {
    if (c == U'\0') break;
    if (c >= 0x10000) {
      c -= 0x10000;
      units.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(c));
    }
    if (units.size() >= kWindowTitleUnits) break;
  }
  return windowTitleText(units, static_cast<int>(units.size()));
}

}  // namespace

std::string utf8WindowTitle(std::string_view utf8) {
  return titleOfCodePoints(unicode::decodeUtf8(utf8));
}

std::string latin1WindowTitle(std::string_view latin1) {
  std::u32string text(latin1.begin(), latin1.end());
  for (std::size_t i = 0; i < latin1.size(); ++i) text[i] = static_cast<unsigned char>(latin1[i]);
  return titleOfCodePoints(text);
}

std::string_view procExeTarget(std::string_view link) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (link.size() > kDeleted.size() && link.substr(link.size() - kDeleted.size()) == kDeleted)
    link.remove_suffix(kDeleted.size());
  return link;
}

std::string appIdExeName(std::string_view appId) {
  while (!appId.empty() && appId.back() == '.') appId.remove_suffix(1);
  if (std::size_t dot = appId.find_last_of('.'); dot != std::string_view::npos)
    appId.remove_prefix(dot + 1);
  return unicode::toLower(appId);
}

}  // namespace quorvel::platform
