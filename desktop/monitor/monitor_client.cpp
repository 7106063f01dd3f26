// The UI's side of the host's monitor: start it, poll its snapshot, publish the game state
// to the lobby, offer the elevated restart, and carry the city and policy choices.
#include "channel/method_channel.h"
#include "state/home_screen_state.h"

#include <QCborMap>
#include <QCoreApplication>
#include <QTimer>

namespace khv {
namespace {

const QString kAnyRegion = QStringLiteral("Any Region");

}  // namespace

void HomeScreenState::callNative(const QString& method, const QCborValue& argument,
                                 std::function<void(const NativeAnswer&)> done) {
  native_->invoke(method, argument, [method, done = std::move(done)](const MethodResult& result) {
    NativeAnswer answer;
    switch (result.kind) {
      case MethodResult::Kind::Success:
        answer.ok = true;
        answer.value = result.value;
        break;
      case MethodResult::Kind::Error:
        answer.error = QStringLiteral("Host error %1").arg(result.errorCode);
        if (!result.errorMessage.isEmpty()) answer.error += QStringLiteral(": ") + result.errorMessage;
        break;
      case MethodResult::Kind::NotImplemented:
        answer.error = QStringLiteral("Host method %1 is not available.").arg(method);
        break;
    }
    done(answer);
  });
}

void HomeScreenState::ask(const QString& title, const QString& text, const QString& rejectLabel,
                          const QString& acceptLabel, DialogPresenter::Answer answer) {
  QPointer<HomeScreenState> self(this);
  auto guarded = [self, answer = std::move(answer)](std::optional<bool> choice) {
    if (self) answer(choice);
  };
  if (!presenter_) {
    // Nobody to ask: the dialog counts as closed without an answer.
    QTimer::singleShot(0, this, [guarded] { guarded(std::nullopt); });
    return;
  }
  presenter_->ask(title, text, rejectLabel, acceptLabel, std::move(guarded));
}

void HomeScreenState::exitProcess(int code) {
  if (exitProcess_) {
    exitProcess_(code);
  } else {
    QCoreApplication::exit(code);
  }
}

void HomeScreenState::startMonitor(std::function<void()> done) {
  auto finish = [done] {
    if (done) done();
  };
  auto failed = [this, finish](const NativeAnswer& answer) {
    if (answer.ok) return false;
    addLog(QStringLiteral("Monitor start failed: ") + answer.error);
    finish();
    return true;
  };
  callNative(QStringLiteral("startMonitor"), QCborValue(), [=, this](const NativeAnswer& started) {
    if (failed(started)) return;
    callNative(QStringLiteral("setPreferredCity"), QCborMap{{QStringLiteral("city"), selectedCity_}},
               [=, this](const NativeAnswer& city) {
                 if (failed(city)) return;
                 callNative(QStringLiteral("setRoutingPolicy"), QCborMap{{QStringLiteral("policy"), routingPolicy_}},
                            [=, this](const NativeAnswer& policy) {
                              if (failed(policy)) return;
                              pollSnapshot(finish);
                            });
               });
  });
}

void HomeScreenState::refreshNativeSnapshot() { pollSnapshot({}); }

void HomeScreenState::pollSnapshot(std::function<void()> done) {
  callNative(QStringLiteral("snapshot"), QCborValue(), [this, done = std::move(done)](const NativeAnswer& answer) {
    if (!disposed_) {
      QString error = answer.error;
      std::optional<NativeSnapshot> s;
      if (answer.ok && answer.value.isMap()) s = NativeSnapshot::fromMap(answer.value.toMap(), &error);
      if (s) {
        setState([&] { snapshot_ = *s; });
        publishNativeSnapshot(*s);
        maybePromptForAdmin(*s);
      } else if (!answer.ok || answer.value.isMap()) {
        // A failed call or a malformed map; an answer that is no map at all changes nothing.
        setState([&] { snapshot_ = NativeSnapshot::errorSnapshot(error); });
      }
    }
    if (done) done();
  });
}

void HomeScreenState::publishNativeSnapshot(const NativeSnapshot& snapshot) {
  if (!connected_ || !lobby_) return;
  const QString key = snapshot.publishKey();
  if (lastPublishKey_ == key) return;
  lastPublishKey_ = key;
  const auto info = snapshot.serverInfo();
  send(QStringLiteral("update_game"),
       Json{{"status", snapshot.gameStatus.toStdString()}, {"server_info", info ? *info : Json(nullptr)}});
}

void HomeScreenState::maybePromptForAdmin(const NativeSnapshot& snapshot) {
  if (adminPrompted_ || snapshot.isAdmin || !attached_) return;
  adminPrompted_ = true;
  ask(QStringLiteral("Run as Administrator?"),
      QStringLiteral("Keelhaven needs administrator access for packet filtering and Set Sail automation reliability."),
      QStringLiteral("Not now"), QStringLiteral("Restart as admin"), [this](std::optional<bool> restart) {
        if (!restart.value_or(false)) return;
        relaunchAsAdmin([this](bool relaunched) {
          // The elevated copy takes over; this one ends.
          if (relaunched) exitProcess(0);
        });
      });
}

void HomeScreenState::relaunchAsAdmin(std::function<void(bool)> done) {
  callNative(QStringLiteral("relaunchAsAdmin"), QCborValue(), [this, done = std::move(done)](const NativeAnswer& answer) {
    if (!answer.ok) addLog(QStringLiteral("Admin relaunch failed: ") + answer.error);
    done(answer.ok && answer.value == QCborValue(true));
  });
}

void HomeScreenState::updateSelectedCity(const QString& city) {
  setState([&] { selectedCity_ = city; });
  const QString policy = city == kAnyRegion ? QStringLiteral("off") : QStringLiteral("delay_non_preferred");
  auto carryCity = [this, city] {
    saveSettings();
    callNative(QStringLiteral("setPreferredCity"), QCborMap{{QStringLiteral("city"), city}},
               [this, city](const NativeAnswer& answer) {
                 if (!answer.ok) addLog(QStringLiteral("setPreferredCity failed: ") + answer.error);
                 if (connected_ && lobby_) {
                   send(QStringLiteral("update_selected_city"),
                        Json{{"city", city == kAnyRegion ? Json(nullptr) : Json(city.toStdString())}});
                 }
               });
  };
  if (routingPolicy_ == policy) {
    carryCity();
    return;
  }
  setState([&] { routingPolicy_ = policy; });
  callNative(QStringLiteral("setRoutingPolicy"), QCborMap{{QStringLiteral("policy"), policy}},
             [this, policy, carryCity](const NativeAnswer& answer) {
               if (!answer.ok) addLog(QStringLiteral("setRoutingPolicy failed: ") + answer.error);
               if (connected_ && lobby_) send(QStringLiteral("update_routing_policy"), Json{{"policy", policy.toStdString()}});
               carryCity();
             });
}

void HomeScreenState::updateRoutingPolicy(const QString& policy) {
  setState([&] { routingPolicy_ = policy; });
  saveSettings();
  callNative(QStringLiteral("setRoutingPolicy"), QCborMap{{QStringLiteral("policy"), policy}},
             [this, policy](const NativeAnswer& answer) {
               if (!answer.ok) addLog(QStringLiteral("setRoutingPolicy failed: ") + answer.error);
               if (connected_ && lobby_) send(QStringLiteral("update_routing_policy"), Json{{"policy", policy.toStdString()}});
             });
}

}  // namespace khv
