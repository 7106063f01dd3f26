// A stand-in for the game and a probe of other windows, for the Windows end-to-end run:
//   khv_game_standin game OUTFILE [WIDTH HEIGHT [TOP]]  a window titled "Sea of Thieves" at (0, TOP);
//       each left-button press becomes a line "click X Y UNIX_MS" in OUTFILE, the time read
//       with GetSystemTimePreciseAsFileTime when the press arrives
//   khv_game_standin rect TITLE         "X Y W H" of that window's client area, device pixels
//   khv_game_standin resize TITLE W H   asks for that outer size, then prints the client rect
//   khv_game_standin close TITLE        asks the window to close
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

FILE* g_out = nullptr;

double unixMsNow() {
  FILETIME ft;
  GetSystemTimePreciseAsFileTime(&ft);
  const unsigned long long ticks = (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return static_cast<double>(ticks - 116444736000000000ULL) / 10000.0;  // 100 ns since 1601
}

LRESULT CALLBACK game(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == WM_LBUTTONDOWN && g_out) {
    const double at = unixMsNow();
    std::fprintf(g_out, "click %d %d %.3f\n", static_cast<short>(LOWORD(l)), static_cast<short>(HIWORD(l)), at);
    std::fflush(g_out);
  }
  if (message == WM_DESTROY) PostQuitMessage(0);
  return DefWindowProcW(window, message, w, l);
}

int runGame(const wchar_t* out, int width, int height, int top) {
  g_out = _wfopen(out, L"w");
  if (!g_out) return 2;
  WNDCLASSW c{};
  c.lpfnWndProc = game;
  c.hInstance = GetModuleHandleW(nullptr);
  c.lpszClassName = L"KhvStandInGame";
  c.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));
  c.hbrBackground = CreateSolidBrush(RGB(20, 60, 90));
  RegisterClassW(&c);
  // Borderless, so the client area is the whole window, as a full-screen game's is.
  HWND window = CreateWindowExW(0, c.lpszClassName, L"Sea of Thieves", WS_POPUP | WS_VISIBLE, 0, top, width, height,
                                nullptr, nullptr, c.hInstance, nullptr);
  if (!window) return 3;
  std::fprintf(g_out, "ready\n");
  std::fflush(g_out);
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  std::fclose(g_out);
  return 0;
}

// The visible top-level window with exactly this title; the largest when there are several
// (Qt keeps hidden helper windows that may carry the application's name).
HWND findShown(const wchar_t* title) {
  struct Search {
    const wchar_t* title;
    HWND best = nullptr;
    long area = -1;
  } search{title};
  EnumWindows(
      [](HWND w, LPARAM p) -> BOOL {
        auto* s = reinterpret_cast<Search*>(p);
        wchar_t text[256];
        if (!IsWindowVisible(w) || GetWindowTextW(w, text, 256) <= 0 || std::wstring(text) != s->title) return TRUE;
        RECT r{};
        GetClientRect(w, &r);
        const long area = (r.right - r.left) * (r.bottom - r.top);
        if (area > s->area) s->best = w, s->area = area;
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.best;
}

void printClient(HWND window) {
  RECT r{};
  GetClientRect(window, &r);
  POINT origin{0, 0};
  ClientToScreen(window, &origin);
  std::printf("%ld %ld %ld %ld\n", origin.x, origin.y, r.right - r.left, r.bottom - r.top);
  std::fflush(stdout);
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv || argc < 3) return 2;
  const std::wstring mode = argv[1];
  if (mode == L"game")
    return runGame(argv[2], argc >= 5 ? _wtoi(argv[3]) : 1024, argc >= 5 ? _wtoi(argv[4]) : 576,
                   argc >= 6 ? _wtoi(argv[5]) : 0);
  HWND window = findShown(argv[2]);
  if (!window) return 1;
  if (mode == L"rect") {
    printClient(window);
    return 0;
  }
  if (mode == L"resize" && argc == 5) {
    SetWindowPos(window, nullptr, 0, 0, _wtoi(argv[3]), _wtoi(argv[4]), SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    Sleep(300);
    printClient(window);
    return 0;
  }
  if (mode == L"close") return PostMessageW(window, WM_CLOSE, 0, 0) ? 0 : 1;
  return 2;
}
