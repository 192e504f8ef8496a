// Finds the message box another program shows (a top-level dialog with the
// given title; of several, the one that takes input: a message box over its
// disabled owner), prints the text of each of its controls as UTF-8 lines,
// saves a screenshot of it as a 24-bit BMP and presses the button with the
// given id (IDNO by default), so a test can read back and answer the box.
// A title ending in "*" matches every title that begins with the rest (a
// command line carries ASCII safely whatever the locale). The press is posted: a button whose
// handler opens a box of its own (a question before leaving) does not hold the probe.
//
//   dialog_probe.exe TITLE SHOT.bmp [BUTTON-ID]
//
// Exit status 0 when the box was found within 20 s, 1 otherwise.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string Utf8(const wchar_t* s) {
  int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
  return out;
}

BOOL CALLBACK PrintChild(HWND child, LPARAM) {
  wchar_t cls[64] = {}, text[2048] = {};
  GetClassNameW(child, cls, 64);
  GetWindowTextW(child, text, 2048);
  if (text[0])
    std::printf("%s %d: %s\n", Utf8(cls).c_str(), GetDlgCtrlID(child), Utf8(text).c_str());
  return TRUE;
}

bool SaveShot(HWND dlg, const wchar_t* path) {
  RECT r;
  if (!GetWindowRect(dlg, &r)) return false;
  int w = r.right - r.left, h = r.bottom - r.top;
  if (w <= 0 || h <= 0) return false;
  HDC screen = GetDC(nullptr);
  HDC mem = CreateCompatibleDC(screen);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = w;
  bi.bmiHeader.biHeight = h;  // bottom-up, as BMP files store it
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 24;
  bi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bmp = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(mem, bmp);
  BOOL ok = BitBlt(mem, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
  GdiFlush();
  DWORD stride = (static_cast<DWORD>(w) * 3 + 3) & ~3u;
  DWORD size = stride * static_cast<DWORD>(h);
  BITMAPFILEHEADER fh{};
  fh.bfType = 0x4d42;
  fh.bfOffBits = sizeof fh + sizeof bi.bmiHeader;
  fh.bfSize = fh.bfOffBits + size;
  bool saved = false;
  if (ok) {
    if (FILE* f = _wfopen(path, L"wb")) {
      saved = std::fwrite(&fh, sizeof fh, 1, f) == 1 &&
              std::fwrite(&bi.bmiHeader, sizeof bi.bmiHeader, 1, f) == 1 &&
              std::fwrite(bits, size, 1, f) == 1;
      saved = std::fclose(f) == 0 && saved;
    }
  }
  SelectObject(mem, old);
  DeleteObject(bmp);
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);
  return saved;
}

struct Search {
  const wchar_t* title;
  HWND found = nullptr;
};

BOOL CALLBACK Consider(HWND w, LPARAM arg) {
  auto* s = reinterpret_cast<Search*>(arg);
  wchar_t cls[64] = {}, text[512] = {};
  GetClassNameW(w, cls, 64);
  GetWindowTextW(w, text, 512);
  const size_t n = wcslen(s->title);
  const bool prefix = n > 0 && s->title[n - 1] == L'*';
  const bool match = prefix ? wcsncmp(text, s->title, n - 1) == 0 : wcscmp(text, s->title) == 0;
  if (wcscmp(cls, L"#32770") != 0 || !match || !IsWindowVisible(w)) return TRUE;
  if (!s->found || (IsWindowEnabled(w) && !IsWindowEnabled(s->found))) s->found = w;
  return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: dialog_probe TITLE SHOT.bmp [BUTTON-ID]\n");
    return 2;
  }
  int button = argc > 3 ? _wtoi(argv[3]) : IDNO;
  HWND dlg = nullptr;
  for (int i = 0; i < 400 && !dlg; ++i) {
    Search s{argv[1]};
    EnumWindows(Consider, reinterpret_cast<LPARAM>(&s));
    dlg = s.found;
    if (!dlg) Sleep(50);
  }
  if (!dlg) {
    std::fprintf(stderr, "dialog_probe: no dialog titled %s\n", Utf8(argv[1]).c_str());
    return 1;
  }
  Sleep(500);  // painted
  EnumChildWindows(dlg, PrintChild, 0);
  if (!SaveShot(dlg, argv[2]))
    std::fprintf(stderr, "dialog_probe: no screenshot (error %lu)\n", GetLastError());
  std::fflush(stdout);
  HWND b = GetDlgItem(dlg, button);
  if (b) {
    PostMessageW(b, BM_CLICK, 0, 0);
  } else {
    PostMessageW(dlg, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), 0);
  }
  return 0;
}
