// Windows: the setup program's uninstall entry under HKCU (the "Apps" list),
// which names the installation's folder, version, size and files.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <cstdint>
#include <string>
#include <vector>

#include "platform/installation.h"
#include "platform/win32_error.h"

namespace velmora::platform {

namespace {

constexpr wchar_t kEntry[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\velmora";

// The folder in the system's full form, without trailing separators.
std::wstring folderForm(const std::wstring& dir) {
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFullPathNameW(dir.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    // When the system cannot resolve the path, the text as given is compared instead.
    if (n == 0) {
      full = dir;
      break;
    }
    // A result that fits is the length without the terminator; otherwise it is the size needed
    // with it. A 300-character path first returns 301, and the second call returns 300, which is
    // below 301 and ends the loop.
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.resize(n);
  }
  for (auto& c : full) {
    if (c == L'/') c = L'\\';
  }
  while (full.size() > 3 && full.back() == L'\\') full.pop_back();
  return full;
}

// Compares spelling only, ignoring letter case: a junction or short 8.3 name leading to the same
// folder counts as a different one.
bool sameFolder(const std::wstring& a, const std::wstring& b) {
  const std::wstring x = folderForm(a), y = folderForm(b);
  return CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(),
                              static_cast<int>(y.size()), TRUE) == CSTR_EQUAL;
}

// A string value of the key; empty when it is not there.
std::wstring readText(HKEY key, const wchar_t* name) {
  // The first call asks only for the size, in bytes. A value that is not text fails it and reads
  // as empty, as a missing one does.
  DWORD bytes = 0;
  if (RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) != ERROR_SUCCESS)
    return L"";
  std::wstring out(bytes / sizeof(wchar_t) + 1, L'\0');
  bytes = static_cast<DWORD>(out.size() * sizeof(wchar_t));
  if (RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ, nullptr, out.data(), &bytes) != ERROR_SUCCESS)
    return L"";
  // The buffer is larger than the text, so it is cut at the first terminator; leftover zeros would
  // otherwise count in comparisons and in the rebuilt list.
  out.resize(wcsnlen(out.c_str(), out.size()));
  return out;
}

Status writeText(HKEY key, const wchar_t* name, const std::wstring& value) {
  // The size of a REG_SZ value is in bytes and includes the terminator, hence the + 1.
  LONG rc = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS) return FromWin32("set " + Narrow(name), rc);
  return Status::Ok();
}

bool endsWithNoCase(const std::wstring& s, const wchar_t* end) {
  const size_t n = wcslen(end);
  // The length is tested first, so the pointer never starts before the string.
  return s.size() >= n && CompareStringOrdinal(s.data() + s.size() - n, static_cast<int>(n), end,
                                               static_cast<int>(n), TRUE) == CSTR_EQUAL;
}

// The bytes of the folder's files, in KiB as the setup program counts them,
// without the side files an update leaves until the next start.
DWORD sizeKiB(const std::wstring& dir) {
  uint64_t total = 0;
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW((folderForm(dir) + L"\\*").c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return 0;
  do {
    // Subfolders are neither counted nor entered.
    if ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    std::wstring name = fd.cFileName;
    if (endsWithNoCase(name, L".old") || endsWithNoCase(name, L".new")) continue;
    // The size comes in two 32-bit halves; the high one is widened before the shift, so high 1 and
    // low 0 give 4294967296 bytes.
    total += (static_cast<uint64_t>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  // Rounded down once, on the sum: files of 1000 and 1100 bytes make 2100 and give 2, while
  // rounding each would give 1.
  return static_cast<DWORD>(total / 1024);
}

// The ";"-separated list with the names added that it lacks (letter case
// ignored, as the file system does).
std::wstring withNames(const std::wstring& list, const std::vector<std::string>& names) {
  // Existing names keep their order and spelling: "a.exe;b.dll" with B.DLL and c.dll added becomes
  // "a.exe;b.dll;c.dll;".
  std::vector<std::wstring> have;
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find(L';', start);
    if (end == std::wstring::npos) end = list.size();
    if (end > start) have.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  for (const auto& n : names) {
    const std::wstring w = Widen(n);
    bool known = false;
    for (const auto& h : have) {
      known = known || CompareStringOrdinal(h.data(), static_cast<int>(h.size()), w.data(),
                                            static_cast<int>(w.size()), TRUE) == CSTR_EQUAL;
    }
    // A name containing ";" would read back as two, so it is left out. Added names join have at
    // once, so one given twice goes in once.
    if (!known && !w.empty() && w.find(L';') == std::wstring::npos) have.push_back(w);
  }
  std::wstring out;
  for (const auto& h : have) out += h + L";";
  return out;
}

}  // namespace

Status RecordUpdatedInstallation(const std::string& dir, const std::string& version,
                                 const std::vector<std::string>& names) {
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExW(HKEY_CURRENT_USER, kEntry, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key);
  if (rc == ERROR_FILE_NOT_FOUND) return Status::Ok();
  if (rc != ERROR_SUCCESS) return FromWin32("open the uninstall entry", rc);
  // Declared once the key is open, so every return below closes it.
  struct Closer {
    HKEY k;
    ~Closer() { RegCloseKey(k); }
  } closer{key};

  const std::wstring wdir = Widen(dir);
  const std::wstring location = readText(key, L"InstallLocation");
  // Nothing is written before this test, which keeps the entry of another folder unchanged.
  if (location.empty() || !sameFolder(location, wdir)) return Status::Ok();

  if (Status st = writeText(key, L"DisplayVersion", Widen(version)); !st) return st;
  // Measured from the disk, so the update's files must already be in place when this runs.
  const DWORD kib = sizeKiB(wdir);
  rc = RegSetValueExW(key, L"EstimatedSize", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&kib),
                      sizeof kib);
  if (rc != ERROR_SUCCESS) return FromWin32("set EstimatedSize", rc);
  // A missing list reads as empty, and the value then holds just the given names.
  return writeText(key, L"InstalledFiles", withNames(readText(key, L"InstalledFiles"), names));
}

}  // namespace velmora::platform
