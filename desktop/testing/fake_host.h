#pragma once
// A host that answers the home state's channel calls from a script, through the real codec,
// and a presenter that answers its dialogs from a script.
#include "channel/method_channel.h"
#include "state/home_screen_state.h"
#include "testing/test_support.h"

#include <QCborMap>
#include <QDateTime>
#include <QTimer>

#include <deque>
#include <map>

namespace khv::testing {

struct HostCall {
  QString method;
  QCborValue argument;
  qint64 wallMs = 0;  // the real clock when the host handled it
};

class FakeHost {
 public:
  using Script = std::function<void(const MethodCall&, MethodReply&)>;

  FakeHost() : name_(QStringLiteral("khv/test-host/%1").arg(++counter())), channel_(name_) {
    answer("startMonitor", true);
    answer("setPreferredCity", true);
    answer("setRoutingPolicy", true);
    answer("setSailClick", true);
    answer("relaunchAsAdmin", false);
    answer("snapshot", snapshotMap({{"is_admin", true}}));
    channel_.setHandler([this](const MethodCall& call, MethodReply& reply) {
      calls.push_back({call.method, call.argument, QDateTime::currentMSecsSinceEpoch()});
      auto queued = queues_.find(call.method);
      if (queued != queues_.end() && !queued->second.empty()) {
        QCborValue next = queued->second.front();
        queued->second.pop_front();
        reply.success(next);
        return;
      }
      auto it = scripts_.find(call.method);
      if (it == scripts_.end()) return reply.notImplemented();
      it->second(call, reply);
    });
  }

  QString name() const { return name_; }
  void script(const QString& method, Script s) { scripts_[method] = std::move(s); }
  void answer(const QString& method, const QCborValue& value) {
    script(method, [value](const MethodCall&, MethodReply& r) { r.success(value); });
  }
  void fail(const QString& method, const QString& code, const QString& message) {
    script(method, [code, message](const MethodCall&, MethodReply& r) { r.error(code, message); });
  }
  void remove(const QString& method) { scripts_.erase(method); }
  // Answers used once each, in order, before the method's standing answer.
  void queue(const QString& method, const QCborValue& value) { queues_[method].push_back(value); }

  std::vector<QString> methods() const {
    std::vector<QString> out;
    for (const auto& c : calls) out.push_back(c.method);
    return out;
  }
  size_t count(const QString& method) const {
    size_t n = 0;
    for (const auto& c : calls) n += c.method == method ? 1 : 0;
    return n;
  }

  // A complete 13-key snapshot with `overrides` applied (an undefined value drops the key).
  static QCborMap snapshotMap(std::initializer_list<std::pair<const char*, QCborValue>> overrides = {}) {
    QCborMap m{{QStringLiteral("platform"), QStringLiteral("linux")},
               {QStringLiteral("is_admin"), false},
               {QStringLiteral("game_running"), false},
               {QStringLiteral("game_status"), QStringLiteral("closed")},
               {QStringLiteral("server_ip"), nullptr},
               {QStringLiteral("server_port"), nullptr},
               {QStringLiteral("server_city"), nullptr},
               {QStringLiteral("server_region"), nullptr},
               {QStringLiteral("packet_capture_active"), false},
               {QStringLiteral("packet_policy_active"), false},
               {QStringLiteral("click_automation_available"), false},
               {QStringLiteral("router_events"), nullptr},
               {QStringLiteral("last_error"), nullptr}};
    for (const auto& [key, value] : overrides) {
      if (value.isUndefined()) m.remove(QString::fromLatin1(key));
      else m.insert(QString::fromLatin1(key), value);
    }
    return m;
  }

  std::vector<HostCall> calls;

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  QString name_;
  MethodChannel channel_;
  std::map<QString, Script> scripts_;
  std::map<QString, std::deque<QCborValue>> queues_;
};

// Answers each question with the next scripted answer (none when the script has run out),
// from the event loop as a real dialog would.
class ScriptedPresenter : public DialogPresenter {
 public:
  struct Question {
    QString title, text, reject, accept;
  };
  void ask(const QString& title, const QString& text, const QString& rejectLabel, const QString& acceptLabel,
           Answer answer) override {
    questions.push_back({title, text, rejectLabel, acceptLabel});
    std::optional<bool> next;
    if (!answers.empty()) {
      next = answers.front();
      answers.pop_front();
    }
    if (hold) {
      held.push_back([answer, next] { answer(next); });
      return;
    }
    QTimer::singleShot(0, [answer, next] { answer(next); });
  }
  std::deque<std::optional<bool>> answers;
  std::vector<Question> questions;
  bool hold = false;  // keep answers back until release()
  std::vector<std::function<void()>> held;
  void release() {
    auto pending = std::move(held);
    for (auto& f : pending) f();
  }
};

// The real home state over a fake host, with a settable clock and a recorded exit.
class LiveState : public HomeScreenState {
 public:
  explicit LiveState(FakeHost& host) {
    setNativeChannelName(host.name());
    setDialogPresenter(&presenter);
    setExitProcess([this](int code) { exits.push_back(code); });
  }
  // Attaches and runs the startup sequence; the update URL empty keeps the silent check offline.
  void start(const QString& backend, const QString& updateUrl = QString()) {
    setCommandLine({QStringLiteral("--backend"), backend, QStringLiteral("--update-url=") + updateUrl});
    initState();
    firstFrameDrawn();
  }
  // One settable time for both clocks, unless the test steps the wall clock on its own.
  void useClock(qint64* microseconds, qint64* monotonic = nullptr) {
    countdown().setWallClock([microseconds] { return *microseconds; });
    if (!monotonic) monotonic = microseconds;
    countdown().setMonotonicClock([monotonic] { return *monotonic; });
  }
  QStringList texts() const { return logTexts(*this); }
  bool logged(const QString& text) const { return texts().contains(text); }

  ScriptedPresenter presenter;
  std::vector<int> exits;
};

}  // namespace khv::testing
