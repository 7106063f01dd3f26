// A stand-in for the game and a probe of other windows, for the Windows end-to-end run:
//   khv_game_standin game OUTFILE [WIDTH HEIGHT]  a window titled "Sea of Thieves" at (0, 0);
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

int runGame(const wchar_t* out, int width, int height) {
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
  HWND window = CreateWindowExW(0, c.lpszClassName, L"Sea of Thieves", WS_POPUP | WS_VISIBLE, 0, 0, width, height,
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
    return runGame(argv[2], argc >= 5 ? _wtoi(argv[3]) : 1024, argc >= 5 ? _wtoi(argv[4]) : 576);
  HWND window = FindWindowW(nullptr, argv[2]);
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
