// Windows process set-up: console, COM, arguments from the wide command line, and the
// title-bar theme. The handful of system calls are declared here by hand.
#include "host/entry/host_platform.h"
#include "host/watcher/monitor.h"

#include <QAbstractNativeEventFilter>
#include <QGuiApplication>
#include <QPointer>
#include <QWindow>

#include <cstdio>
#include <cstdint>

extern "C" {
using BOOL = int;
using DWORD = unsigned long;
using LONG = long;
using HRESULT = long;
using HANDLE = void*;
using HWND = void*;
using HKEY = void*;
using LPCWSTR = const wchar_t*;
using UINT = unsigned int;

__declspec(dllimport) BOOL __stdcall AttachConsole(DWORD processId);
__declspec(dllimport) BOOL __stdcall AllocConsole();
__declspec(dllimport) BOOL __stdcall IsDebuggerPresent();
__declspec(dllimport) LPCWSTR __stdcall GetCommandLineW();
__declspec(dllimport) wchar_t** __stdcall CommandLineToArgvW(LPCWSTR cmdLine, int* argc);
__declspec(dllimport) HANDLE __stdcall LocalFree(HANDLE mem);
__declspec(dllimport) int __stdcall WideCharToMultiByte(UINT codePage, DWORD flags, const wchar_t* wide, int wideLen,
                                                        char* out, int outLen, const char* defChar, BOOL* usedDef);
__declspec(dllimport) HRESULT __stdcall CoInitializeEx(void* reserved, DWORD coInit);
__declspec(dllimport) void __stdcall CoUninitialize();
__declspec(dllimport) LONG __stdcall RegGetValueW(HKEY key, LPCWSTR subKey, LPCWSTR value, DWORD flags, DWORD* type,
                                                  void* data, DWORD* size);
__declspec(dllimport) HRESULT __stdcall DwmSetWindowAttribute(HWND window, DWORD attribute, const void* value,
                                                              DWORD size);
}

namespace khv {
namespace {

constexpr DWORD kAttachParentProcess = static_cast<DWORD>(-1);
constexpr DWORD kCoInitApartmentThreaded = 0x2;
constexpr UINT kCodePageUtf8 = 65001;
constexpr DWORD kErrInvalidChars = 0x80;
constexpr DWORD kRrfRtRegDword = 0x00000010;
constexpr DWORD kDwmUseImmersiveDarkMode = 20;
constexpr UINT kWmDwmColorizationColorChanged = 0x0320;
const HKEY kHkeyCurrentUser = reinterpret_cast<HKEY>(static_cast<std::intptr_t>(static_cast<LONG>(0x80000001)));

bool g_comReady = false;

// UTF-16 to UTF-8 with invalid sequences rejected; the empty string when conversion fails.
QString strictUtf8(const wchar_t* wide) {
  const int n = WideCharToMultiByte(kCodePageUtf8, kErrInvalidChars, wide, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  QByteArray bytes(n, '\0');
  if (WideCharToMultiByte(kCodePageUtf8, kErrInvalidChars, wide, -1, bytes.data(), n, nullptr, nullptr) <= 0)
    return {};
  bytes.chop(1);  // the terminator
  return QString::fromUtf8(bytes);
}

void setDarkTitleBar(QWindow& window) {
  DWORD light = 1;
  DWORD size = sizeof(light);
  if (RegGetValueW(kHkeyCurrentUser, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                   L"AppsUseLightTheme", kRrfRtRegDword, nullptr, &light, &size) != 0)
    return;
  const BOOL dark = light == 0 ? 1 : 0;
  DwmSetWindowAttribute(reinterpret_cast<HWND>(window.winId()), kDwmUseImmersiveDarkMode, &dark, sizeof(dark));
}

// Applies the theme again when the system's colourisation changes.
class ThemeFilter : public QAbstractNativeEventFilter {
 public:
  explicit ThemeFilter(QWindow* window) : window_(window) {}
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "windows_generic_MSG" || !window_) return false;
    struct Msg { HWND hwnd; UINT message; };
    const auto* msg = static_cast<const Msg*>(message);
    if (msg->message == kWmDwmColorizationColorChanged && msg->hwnd == reinterpret_cast<HWND>(window_->winId()))
      setDarkTitleBar(*window_);
    return false;
  }

 private:
  QPointer<QWindow> window_;
};

}  // namespace

void prepareProcess() {
  if (!AttachConsole(kAttachParentProcess) && IsDebuggerPresent() && AllocConsole()) {
    std::freopen("CONOUT$", "w", stdout);
    std::freopen("CONOUT$", "w", stderr);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
  }
  g_comReady = CoInitializeEx(nullptr, kCoInitApartmentThreaded) >= 0;
}

void finishProcess() {
  if (g_comReady) CoUninitialize();
  g_comReady = false;
}

QStringList hostArguments(int, char**) {
  QStringList out;
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv) return out;
  for (int i = 1; i < argc; ++i) out.append(strictUtf8(argv[i]));
  LocalFree(argv);
  return out;
}

void quitOnTerminationSignals() {}

void installPacketMonitor() { installMonitor(); }

void applyTitleBarTheme(QWindow& window) {
  setDarkTitleBar(window);
  static ThemeFilter* filter = nullptr;
  if (!filter) {
    filter = new ThemeFilter(&window);
    qGuiApp->installNativeEventFilter(filter);
  }
}

}  // namespace khv
