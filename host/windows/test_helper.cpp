// A small program the Windows tests start: copied under the game's name for the process walk,
// and run as a child to show what command line and arguments it received.
//   khv_test_helper sleep MS | args [WORD...] | exit CODE
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/windows/wide_text.h"

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv || argc < 2) return 2;
  const std::wstring mode = argv[1];
  if (mode == L"sleep" && argc == 3) {
    Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
    return 0;
  }
  if (mode == L"exit" && argc == 3) return static_cast<int>(std::wcstol(argv[2], nullptr, 10));
  if (mode == L"args") {
    // The raw command line first, then each argument as the C runtime's parser read it.
    std::printf("%s\n", khv::win::toUtf8(GetCommandLineW()).c_str());
    for (int i = 0; i < argc; ++i) std::printf("[%s]\n", khv::win::toUtf8(argv[i]).c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "stderr too\n");
    return 0;
  }
  return 2;
}
