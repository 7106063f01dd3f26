// Windows process set-up: console, COM, arguments from the wide command line, the
// title-bar theme and the UI font.
#include "host/entry/host_platform.h"
#include "host/watcher/monitor.h"

#include <QAbstractNativeEventFilter>
#include <QDir>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>
#include <QPointer>
#include <QWindow>

#include <cstdio>
#include <cstdint>

#include <windows.h>
#include <dwmapi.h>
#include <shellapi.h>

namespace khv {
namespace {

// DWMWA_USE_IMMERSIVE_DARK_MODE, by number: older SDK headers do not name it.
constexpr DWORD kDwmUseImmersiveDarkMode = 20;

bool g_comReady = false;

// UTF-16 to UTF-8 with invalid sequences rejected; the empty string when conversion fails.
QString strictUtf8(const wchar_t* wide) {
  const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  QByteArray bytes(n, '\0');
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, -1, bytes.data(), n, nullptr, nullptr) <= 0)
    return {};
  bytes.chop(1);  // the terminator
  return QString::fromUtf8(bytes);
}

void setDarkTitleBar(QWindow& window) {
  DWORD light = 1;
  DWORD size = sizeof(light);
  if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                   L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size) != 0)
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
    const auto* msg = static_cast<const MSG*>(message);
    if (msg->message == WM_DWMCOLORIZATIONCOLORCHANGED && msg->hwnd == reinterpret_cast<HWND>(window_->winId()))
      setDarkTitleBar(*window_);
    return false;
  }

 private:
  QPointer<QWindow> window_;
};

}  // namespace

void prepareProcess() {
  if (!AttachConsole(ATTACH_PARENT_PROCESS) && IsDebuggerPresent() && AllocConsole()) {
    std::freopen("CONOUT$", "w", stdout);
    std::freopen("CONOUT$", "w", stderr);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
  }
  g_comReady = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED) >= 0;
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

void installUiFonts(const QString& dataDir) {
  QString family;
  const QDir fonts(QDir(dataDir).filePath(QStringLiteral("fonts")));
  for (const QString& file : fonts.entryList({QStringLiteral("*.ttf")}, QDir::Files, QDir::Name)) {
    const int id = QFontDatabase::addApplicationFont(fonts.filePath(file));
    if (family.isEmpty() && id >= 0) family = QFontDatabase::applicationFontFamilies(id).value(0);
  }
  // The system's face, when it is really there and not stood in for by another.
  QFont font = QGuiApplication::font();
  if (family.isEmpty() || (QFontDatabase::hasFamily(font.family()) && QFontInfo(font).family() == font.family())) return;
  font.setFamily(family);
  QGuiApplication::setFont(font);
}

}  // namespace khv
