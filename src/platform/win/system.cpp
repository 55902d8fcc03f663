#include "platform/system.h"

#include <shlobj.h>
#include <windows.h>

#include <filesystem>
#include <vector>

#include "platform/win/wide.h"

namespace quorvel::platform {

using win::toUtf8;
using win::toWide;

std::optional<std::string> getEnv(const std::string& name) {
  std::wstring wname = toWide(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring buf(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
  buf.resize(n);
  return toUtf8(buf);
}

void setEnv(const std::string& name, const std::optional<std::string>& value) {
  std::wstring wvalue = value ? toWide(*value) : std::wstring();
  SetEnvironmentVariableW(toWide(name).c_str(), value ? wvalue.c_str() : nullptr);
}

Result<std::string> userCacheDir() {
  PWSTR path = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &path);
  std::string out = SUCCEEDED(hr) && path ? toUtf8(path) : std::string();
  CoTaskMemFree(path);
  if (out.empty()) return Error{"local application data folder unknown"};
  return out;
}

std::string tempDir() {
  wchar_t buf[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  std::string out = n ? toUtf8(std::wstring_view(buf, n)) : std::string("C:\\Windows\\Temp");
  while (out.size() > 3 && (out.back() == '\\' || out.back() == '/')) out.pop_back();
  return out;
}

std::string joinPath(const std::string& base, const std::string& name) {
  std::filesystem::path p = (std::filesystem::path(toWide(base)) / toWide(name)).lexically_normal();
  std::wstring s = p.native();
  // Keep a root such as C:\ whole; drop any other trailing separator.
  while (s.size() > 1 && (s.back() == L'\\' || s.back() == L'/') &&
         !(s.size() == 3 && s[1] == L':'))
    s.pop_back();
  return toUtf8(s);
}

Result<void> createDirectories(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(toWide(path)), ec);
  if (ec) return Error{"mkdir " + path + ": " + win::errorText(static_cast<DWORD>(ec.value()))};
  return {};
}

LocalTime toLocalTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  // FILETIME counts 100 ns steps since 1601-01-01.
  ULARGE_INTEGER u;
  u.QuadPart = static_cast<ULONGLONG>((secs + 11644473600LL) * 10'000'000LL);
  FILETIME ft{u.LowPart, u.HighPart};
  SYSTEMTIME utc{}, local{};
  FileTimeToSystemTime(&ft, &utc);
  if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) local = utc;
  FILETIME lft{};
  SystemTimeToFileTime(&local, &lft);
  ULARGE_INTEGER lu{};
  lu.LowPart = lft.dwLowDateTime;
  lu.HighPart = lft.dwHighDateTime;
  auto offset = static_cast<int>((static_cast<std::int64_t>(lu.QuadPart) -
                                  static_cast<std::int64_t>(u.QuadPart)) / 10'000'000LL);
  return LocalTime{local.wYear,   local.wMonth, local.wDay, local.wHour,
                   local.wMinute, local.wSecond, frac,      offset};
}

Result<std::string> executablePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Error{"executable path: " + win::errorText(GetLastError())};
    if (n < buf.size()) return toUtf8(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

void limitMemoryUse() {}

}  // namespace quorvel::platform
