#include "monitor/monitor_client.h"

#include <QCborMap>
#include <QPointer>
#include <QTimer>

namespace khv {
namespace {

const QString kAnyRegion = QStringLiteral("Any Region");

}  // namespace

MonitorClient::MonitorClient(Links links, QObject* parent) : QObject(parent), links_(std::move(links)) {}

void MonitorClient::startPoll() {
  if (pollTimer_ || disposed_) return;
  pollTimer_ = new QTimer(this);
  pollTimer_->setInterval(pollInterval_);
  // Fire and forget: a slow host answer may overlap the next poll.
  QObject::connect(pollTimer_, &QTimer::timeout, this, [this] { refreshNativeSnapshot(); });
  pollTimer_->start();
}

void MonitorClient::dispose() {
  disposed_ = true;
  if (!pollTimer_) return;
  pollTimer_->stop();
  pollTimer_->deleteLater();
  pollTimer_ = nullptr;
}

void MonitorClient::setChoices(const QString& city, const QString& policy) {
  links_.setState([&] {
    selectedCity_ = city;
    routingPolicy_ = policy;
  });
}

void MonitorClient::startMonitor(std::function<void()> done) {
  auto finish = [done] {
    if (done) done();
  };
  auto failed = [this, finish](const HostAnswer& answer) {
    if (answer.ok) return false;
    links_.log(QStringLiteral("Monitor start failed: ") + answer.error);
    finish();
    return true;
  };
  links_.host(QStringLiteral("startMonitor"), QCborValue(), [=, this](const HostAnswer& started) {
    if (failed(started)) return;
    links_.host(QStringLiteral("setPreferredCity"), QCborMap{{QStringLiteral("city"), selectedCity_}},
                [=, this](const HostAnswer& city) {
                  if (failed(city)) return;
                  const quint64 number = policyOut();
                  links_.host(QStringLiteral("setRoutingPolicy"), QCborMap{{QStringLiteral("policy"), routingPolicy_}},
                              [=, this](const HostAnswer& policy) {
                                policyHeard(number);
                                if (failed(policy)) return;
                                pollSnapshot(finish);
                              });
                });
  });
}

void MonitorClient::refreshNativeSnapshot() { pollSnapshot({}); }

quint64 MonitorClient::policyOut() {
  if (policyReported_) links_.setState([this] { policyReported_ = false; });
  return ++policySent_;
}

void MonitorClient::pollSnapshot(std::function<void()> done) {
  // Asked once the host took every policy sent so far: the answer shows the latest one.
  const bool afterPolicy = policyHeard_ == policySent_;
  links_.host(QStringLiteral("snapshot"), QCborValue(), [this, afterPolicy, done = std::move(done)](const HostAnswer& answer) {
    if (!disposed_) {
      QString error = answer.error;
      std::optional<NativeSnapshot> s;
      if (answer.ok && answer.value.isMap()) s = NativeSnapshot::fromMap(answer.value.toMap(), &error);
      const bool reports = afterPolicy && policyHeard_ == policySent_ && !policyReported_;
      const auto take = [&](const NativeSnapshot& next) {
        // Most polls bring the same record: only a change is worth redrawing the pages for.
        if (!(snapshot_ == next) || reports) links_.setState([&] {
          snapshot_ = next;
          policyReported_ = policyReported_ || reports;
        });
      };
      if (s) {
        take(*s);
        publishNativeSnapshot(*s);
        maybePromptForAdmin(*s);
      } else if (!answer.ok || answer.value.isMap()) {
        // A failed call or a malformed map; an answer that is no map at all changes nothing.
        take(NativeSnapshot::errorSnapshot(error));
      }
    }
    if (done) done();
  });
}

void MonitorClient::publishNativeSnapshot(const NativeSnapshot& snapshot) {
  if (!links_.inLobby()) return;
  const bool withClick = links_.serverHas && links_.serverHas(QStringLiteral("preflight"));
  const QString key = snapshot.publishKey(withClick);
  if (lastPublishKey_ == key) return;
  lastPublishKey_ = key;
  const auto info = snapshot.serverInfo();
  Json data{{"status", snapshot.gameStatus.toStdString()}, {"server_info", info ? *info : Json(nullptr)}};
  if (withClick) data["can_click"] = snapshot.clickAutomationAvailable;
  links_.send(QStringLiteral("update_game"), data);
}

void MonitorClient::maybePromptForAdmin(const NativeSnapshot& snapshot) {
  if (adminPrompted_ || snapshot.isAdmin || !links_.attached()) return;
  if (links_.adminQuestionWanted && !links_.adminQuestionWanted()) return;
  adminPrompted_ = true;
  QPointer<MonitorClient> self(this);
  auto answered = [self](std::optional<bool> restart, bool dontAskAgain) {
    if (!self) return;
    if (dontAskAgain && self->links_.dontAskAdminAgain) self->links_.dontAskAdminAgain();
    if (!restart.value_or(false)) return;
    if (self->links_.relaunchStarting) self->links_.relaunchStarting();
    self->relaunchAsAdmin([self](bool relaunched) {
      if (!self) return;
      if (self->links_.relaunchEnded) self->links_.relaunchEnded(relaunched);
      // The elevated copy takes over; this one ends.
      if (relaunched) self->links_.exitProcess(0);
    });
  };
  const QString title = QStringLiteral("Run as Administrator?");
  const QString text =
      QStringLiteral("Keelhaven needs administrator access for packet filtering and Set Sail automation reliability.");
  if (links_.askWithOption) {
    links_.askWithOption(title, text, QStringLiteral("Not now"), QStringLiteral("Restart as admin"),
                         QStringLiteral("Don't ask again"), answered);
  } else {
    links_.ask(title, text, QStringLiteral("Not now"), QStringLiteral("Restart as admin"),
               [answered](std::optional<bool> restart) { answered(restart, false); });
  }
}

void MonitorClient::relaunchAsAdmin(std::function<void(bool)> done) {
  links_.host(QStringLiteral("relaunchAsAdmin"), QCborValue(), [this, done = std::move(done)](const HostAnswer& answer) {
    if (!answer.ok) links_.log(QStringLiteral("Admin relaunch failed: ") + answer.error);
    done(answer.ok && answer.value == QCborValue(true));
  });
}

void MonitorClient::updateSelectedCity(const QString& city) {
  links_.setState([&] { selectedCity_ = city; });
  const QString policy = city == kAnyRegion ? QStringLiteral("off") : QStringLiteral("delay_non_preferred");
  auto carryCity = [this, city] {
    links_.saveSettings();
    links_.host(QStringLiteral("setPreferredCity"), QCborMap{{QStringLiteral("city"), city}},
                [this, city](const HostAnswer& answer) {
                  if (!answer.ok) links_.log(QStringLiteral("setPreferredCity failed: ") + answer.error);
                  if (links_.inLobby()) {
                    links_.send(QStringLiteral("update_selected_city"),
                                Json{{"city", city == kAnyRegion ? Json(nullptr) : Json(city.toStdString())}});
                  }
                });
  };
  if (routingPolicy_ == policy) {
    carryCity();
    return;
  }
  const quint64 number = policyOut();
  links_.setState([&] { routingPolicy_ = policy; });
  links_.host(QStringLiteral("setRoutingPolicy"), QCborMap{{QStringLiteral("policy"), policy}},
              [this, policy, carryCity, number](const HostAnswer& answer) {
                policyHeard(number);
                if (!answer.ok) links_.log(QStringLiteral("setRoutingPolicy failed: ") + answer.error);
                if (links_.inLobby()) links_.send(QStringLiteral("update_routing_policy"), Json{{"policy", policy.toStdString()}});
                carryCity();
              });
}

void MonitorClient::updateRoutingPolicy(const QString& policy) {
  const quint64 number = policyOut();
  links_.setState([&] { routingPolicy_ = policy; });
  links_.saveSettings();
  links_.host(QStringLiteral("setRoutingPolicy"), QCborMap{{QStringLiteral("policy"), policy}},
              [this, policy, number](const HostAnswer& answer) {
                policyHeard(number);
                if (!answer.ok) links_.log(QStringLiteral("setRoutingPolicy failed: ") + answer.error);
                if (links_.inLobby()) links_.send(QStringLiteral("update_routing_policy"), Json{{"policy", policy.toStdString()}});
              });
}

}  // namespace khv
