// Reads a program's version resource back through the system's own calls
// (GetFileVersionInfoW, VerQueryValueW) and prints, one per line:
//   file <a.b.c.d>        the fixed file version
//   product <a.b.c.d>     the fixed product version
//   FileVersion <text>    the strings of the first translation, as UTF-8
//   ProductVersion <text>
//   FileDescription <text>
//   ProductName <text>
//
//   version_probe.exe FILE
//
// Exit status 0 when the file has a version resource, 1 otherwise.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string Utf8(const wchar_t* s) {
  int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: version_probe FILE\n");
    return 2;
  }
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(argv[1], &ignored);
  if (size == 0) {
    std::fprintf(stderr, "version_probe: no version resource (error %lu)\n", GetLastError());
    return 1;
  }
  std::vector<unsigned char> data(size);
  if (!GetFileVersionInfoW(argv[1], 0, size, data.data())) {
    std::fprintf(stderr, "version_probe: GetFileVersionInfoW failed (error %lu)\n", GetLastError());
    return 1;
  }
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &len) || !fixed) {
    std::fprintf(stderr, "version_probe: no fixed version\n");
    return 1;
  }
  std::printf("file %u.%u.%u.%u\n", HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
              HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS));
  std::printf("product %u.%u.%u.%u\n", HIWORD(fixed->dwProductVersionMS),
              LOWORD(fixed->dwProductVersionMS), HIWORD(fixed->dwProductVersionLS),
              LOWORD(fixed->dwProductVersionLS));
  struct Lang {
    WORD language, codePage;
  }* langs = nullptr;
  if (VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&langs),
                     &len) &&
      len >= sizeof(Lang)) {
    for (const wchar_t* name :
         {L"FileVersion", L"ProductVersion", L"FileDescription", L"ProductName"}) {
      wchar_t key[128];
      swprintf(key, 128, L"\\StringFileInfo\\%04x%04x\\%ls", langs[0].language, langs[0].codePage,
               name);
      wchar_t* value = nullptr;
      if (VerQueryValueW(data.data(), key, reinterpret_cast<void**>(&value), &len) && value) {
        std::printf("%s %s\n", Utf8(name).c_str(), Utf8(value).c_str());
      }
    }
  }
  return 0;
}
