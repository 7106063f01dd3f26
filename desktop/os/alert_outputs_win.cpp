#include "os/alert_outputs.h"

#include <QGuiApplication>
#include <QPointer>
#include <QTimer>
#include <QWindow>

#include <windows.h>
#include <mmsystem.h>
#include <shellapi.h>

#include <cstring>

namespace khv {
namespace {

// The tone as a WAV image in memory: PlaySound reads it while it plays, so it lives as
// long as the process.
const QByteArray& toneWave() {
  static const QByteArray wave = [] {
    constexpr int rate = 44100;
    const QByteArray pcm = countdownTonePcm(rate);
    auto le32 = [](QByteArray& out, quint32 v) { for (int i = 0; i < 4; ++i) out.append(char((v >> (8 * i)) & 0xff)); };
    auto le16 = [](QByteArray& out, quint16 v) { out.append(char(v & 0xff)); out.append(char(v >> 8)); };
    QByteArray out("RIFF");
    le32(out, quint32(36 + pcm.size()));
    out.append("WAVEfmt ");
    le32(out, 16);
    le16(out, 1);  // PCM
    le16(out, 1);  // mono
    le32(out, rate);
    le32(out, rate * 2);
    le16(out, 2);
    le16(out, 16);
    out.append("data");
    le32(out, quint32(pcm.size()));
    out.append(pcm);
    return out;
  }();
  return wave;
}

HWND mainWindow() {
  for (QWindow* window : QGuiApplication::topLevelWindows())
    if (window->isVisible() && window->handle()) return reinterpret_cast<HWND>(window->winId());
  return nullptr;
}

constexpr UINT kNotifyId = 0x4b48;

}  // namespace

CountdownAlerts::Outputs systemAlertOutputs(QObject* owner, const QString&) {
  CountdownAlerts::Outputs outputs;
  QPointer<QObject> guard(owner);
  outputs.playTone = [] {
    // No device, no sound; PlaySound says so.
    return waveOutGetNumDevs() > 0 &&
           PlaySoundW(reinterpret_cast<LPCWSTR>(toneWave().constData()), nullptr,
                      SND_MEMORY | SND_ASYNC | SND_NODEFAULT) != FALSE;
  };
  outputs.notify = [guard](const QString& summary, const QString& body, std::function<void(bool)> done) {
    HWND window = mainWindow();
    bool shown = false;
    if (window) {
      FLASHWINFO flash{sizeof(FLASHWINFO), window, FLASHW_TRAY | FLASHW_TIMERNOFG, 0, 0};
      FlashWindowEx(&flash);
      // A balloon from a notification-area icon of our own: Windows 10 and later show it as
      // a notification, with no registration of the program needed.
      NOTIFYICONDATAW data{};
      data.cbSize = sizeof(data);
      data.hWnd = window;
      data.uID = kNotifyId;
      data.uFlags = NIF_ICON | NIF_TIP | NIF_INFO;
      data.hIcon = reinterpret_cast<HICON>(GetClassLongPtrW(window, GCLP_HICON));
      if (!data.hIcon) data.hIcon = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
      wcsncpy(data.szTip, L"Keelhaven", sizeof(data.szTip) / sizeof(wchar_t) - 1);
      // Plain text: the balloon lays out no markup, and both fields are cut to their size.
      summary.left(int(sizeof(data.szInfoTitle) / sizeof(wchar_t)) - 1).toWCharArray(data.szInfoTitle);
      body.left(int(sizeof(data.szInfo) / sizeof(wchar_t)) - 1).toWCharArray(data.szInfo);
      data.dwInfoFlags = NIIF_INFO;
      Shell_NotifyIconW(NIM_DELETE, &data);
      shown = Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
      if (shown) {
        QTimer::singleShot(8000, guard.data(), [window] {
          NOTIFYICONDATAW gone{};
          gone.cbSize = sizeof(gone);
          gone.hWnd = window;
          gone.uID = kNotifyId;
          Shell_NotifyIconW(NIM_DELETE, &gone);
        });
      }
    }
    // Answered later, as the Linux call is.
    QTimer::singleShot(0, guard.data(), [done, shown] { done(shown); });
  };
  return outputs;
}

}  // namespace khv
