#include "os/alert_outputs.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QTimer>
#include <QWindow>

#include <windows.h>
#include <mmsystem.h>
#include <shellapi.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace khv {
namespace {

// The tone as a WAV image in memory: PlaySound reads it while it plays, so it lives as
// long as the process.
QByteArray makeWave(ToneKind kind) {
  {
    constexpr int rate = 44100;
    const QByteArray pcm = tonePcm(kind, rate);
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
  }
}

const QByteArray& toneWave(ToneKind kind) {
  static const QByteArray count = makeWave(ToneKind::Count);
  static const QByteArray instant = makeWave(ToneKind::Instant);
  return kind == ToneKind::Count ? count : instant;
}

HWND mainWindow() {
  for (QWindow* window : QGuiApplication::topLevelWindows())
    if (window->isVisible() && window->handle()) return reinterpret_cast<HWND>(window->winId());
  return nullptr;
}

constexpr UINT kNotifyId = 0x4b48;

// One thread for the shell's notification area, which answers when it gets to it: it shows
// each balloon, and takes the icon away again 8 s after the last.
class Notifier {
 public:
  Notifier() : thread_([this] { run(); }) {}
  ~Notifier() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  void post(std::function<bool()> show, const NOTIFYICONDATAW& icon) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back({std::move(show), icon});
    }
    wake_.notify_all();
  }

 private:
  struct Task {
    std::function<bool()> show;
    NOTIFYICONDATAW icon;
  };
  void run() {
    std::unique_lock lock(mutex_);
    std::optional<NOTIFYICONDATAW> shown;
    std::chrono::steady_clock::time_point removeAt;
    while (!stop_) {
      if (tasks_.empty()) {
        if (shown) wake_.wait_until(lock, removeAt);
        else wake_.wait(lock);
      }
      if (!tasks_.empty()) {
        Task task = std::move(tasks_.front());
        tasks_.erase(tasks_.begin());
        lock.unlock();
        const bool ok = task.show();
        lock.lock();
        if (ok) shown = task.icon, removeAt = std::chrono::steady_clock::now() + std::chrono::seconds(8);
      } else if (shown && std::chrono::steady_clock::now() >= removeAt) {
        NOTIFYICONDATAW gone = *shown;
        shown.reset();
        lock.unlock();
        Shell_NotifyIconW(NIM_DELETE, &gone);
        lock.lock();
      }
    }
    if (shown) Shell_NotifyIconW(NIM_DELETE, &*shown);
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Task> tasks_;
  bool stop_ = false;
  std::thread thread_;
};

Notifier& notifier() {
  static Notifier instance;
  return instance;
}

}  // namespace

QString noNotificationOnBusLine() { return noNotificationServiceLine(); }

CountdownAlerts::Outputs systemAlertOutputs(QObject* owner, const QString&) {
  CountdownAlerts::Outputs outputs;
  QPointer<QObject> guard(owner);
  // Each tone on a precise timer of its own, started on the steady clock's instant.
  auto timers = std::make_shared<std::vector<QPointer<QTimer>>>();
  outputs.playTones = [guard, timers](const std::vector<Tone>& tones, CountdownAlerts::Done done) {
    for (auto& timer : *timers) if (timer) timer->deleteLater();
    timers->clear();
    if (tones.empty() || !guard) return;
    // No device, no sound; PlaySound says so.
    if (waveOutGetNumDevs() == 0) return done(noSoundDeviceLine());
    const qint64 now = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now().time_since_epoch()).count();
    for (const Tone& tone : tones) {
      auto* timer = new QTimer(guard.data());
      timer->setSingleShot(true);
      timer->setTimerType(Qt::PreciseTimer);
      const ToneKind kind = tone.kind;
      QObject::connect(timer, &QTimer::timeout, timer, [kind, timer] {
        PlaySoundW(reinterpret_cast<LPCWSTR>(toneWave(kind).constData()), nullptr, SND_MEMORY | SND_ASYNC | SND_NODEFAULT);
        timer->deleteLater();
      });
      timer->start(int(std::max<qint64>(0, (tone.atUs - now) / 1000)));
      timers->push_back(timer);
    }
    done({});
  };
  outputs.probe = [](CountdownAlerts::Done sound, CountdownAlerts::Done notification) {
    sound(waveOutGetNumDevs() > 0 ? QString() : noSoundDeviceLine());
    notification({});
  };
  outputs.notify = [guard](const QString& summary, const QString& body, CountdownAlerts::Done done) {
    HWND window = mainWindow();
    if (!window) {
      // Answered later, as the Linux call is.
      QTimer::singleShot(0, guard.data(), [done] { done(noNotificationServiceLine()); });
      return;
    }
    FLASHWINFO flash{sizeof(FLASHWINFO), window, FLASHW_TRAY | FLASHW_TIMERNOFG, 0, 0};
    FlashWindowEx(&flash);
    // A balloon from a notification-area icon of our own: Windows 10 and later show it as a
    // notification, with no registration of the program needed.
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
    // The shell answers a notification-area call when it gets to it, which may be seconds while
    // it is busy: never on the window's thread, which has the click to make.
    notifier().post([data, guard, done] {
      NOTIFYICONDATAW call = data;
      Shell_NotifyIconW(NIM_DELETE, &call);
      const bool shown = Shell_NotifyIconW(NIM_ADD, &call) != FALSE;
      if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, [guard, done, shown] {
          if (guard) done(shown ? QString() : noNotificationServiceLine());
        }, Qt::QueuedConnection);
      return shown;
    }, data);
  };
  return outputs;
}

}  // namespace khv
