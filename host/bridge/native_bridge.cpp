#include "host/bridge/native_bridge.h"

#include <QCborArray>
#include <QCborMap>
#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "host/bridge/monitor_control.h"
#include "host/bridge/snapshot.h"
#include "host/game/set_sail_clicker.h"
#include "host/os/privileges.h"

namespace khv {
namespace {

QString text(std::string_view utf8) { return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())); }

QCborValue toCbor(const SnapshotValue& value) {
  struct Visitor {
    QCborValue operator()(std::nullptr_t) const { return QCborValue(nullptr); }
    QCborValue operator()(bool b) const { return QCborValue(b); }
    QCborValue operator()(std::int32_t i) const { return QCborValue(static_cast<qint64>(i)); }
    QCborValue operator()(const std::string& s) const { return QCborValue(text(s)); }
    QCborValue operator()(const std::vector<std::string>& lines) const {
      QCborArray list;
      for (const auto& line : lines) list.append(text(line));
      return list;
    }
  };
  return std::visit(Visitor{}, value);
}

}  // namespace

std::string setterText(const QCborValue& argument, const char* ownKey) {
  if (argument.isString()) return argument.toString().toStdString();
  if (!argument.isMap()) return {};
  std::vector<std::pair<QByteArray, QCborValue>> entries;
  const QCborMap map = argument.toMap();
  for (auto it = map.constBegin(); it != map.constEnd(); ++it)
    if (it.key().isString()) entries.emplace_back(it.key().toString().toUtf8(), it.value());
  // The wire keeps the sender's order; the setters read keys in byte-wise order.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [key, value] : entries)
    if ((key == ownKey || key == "value") && value.isString()) return value.toString().toStdString();
  return {};
}

QCborValue snapshotToCbor() {
  QCborMap map;
  for (const auto& entry : buildSnapshot()) map.insert(text(entry.key), toCbor(entry.value));
  return map;
}

void NativeBridge::attach(MethodChannel& channel) { channel.setHandler(&NativeBridge::handle); }

QCborValue armedOutcomeToCbor(const ArmedClickOutcome& outcome) {
  using Kind = ArmedClickOutcome::Kind;
  const char* name = "no_window";
  switch (outcome.kind) {
    case Kind::Clicked: name = "clicked"; break;
    case Kind::NoWindow: name = "no_window"; break;
    case Kind::NotFocused: name = "not_focused"; break;
    case Kind::Replaced: name = "replaced"; break;
    case Kind::Cancelled: name = "cancelled"; break;
  }
  return QCborMap{{QStringLiteral("outcome"), QString::fromLatin1(name)},
                  {QStringLiteral("late_ms"), static_cast<qint64>(outcome.lateNs / 1'000'000)}};
}

void NativeBridge::handle(const MethodCall& call, MethodReply& reply) {
  const QString& method = call.method;
  if (method == QLatin1String("snapshot")) {
    reply.success(snapshotToCbor());
  } else if (method == QLatin1String("startMonitor")) {
    // The first start writes the runtime files; the window goes on drawing meanwhile.
    startMonitorLater([answer = reply.later()](bool running) { answer.success(running); });
  } else if (method == QLatin1String("stopMonitor")) {
    postMonitorJob([answer = reply.later()] {
      runMonitorStop();
      answer.success(true);
    });
  } else if (method == QLatin1String("setPreferredCity")) {
    storeMonitorSetting(MonitorSetting::PreferredCity, setterText(call.argument, "city"));
    // After a start still under way, as before when everything ran in call order.
    postMonitorJob([] { runMonitorSettingChanged(MonitorSetting::PreferredCity); });
    reply.success(true);
  } else if (method == QLatin1String("setRoutingPolicy")) {
    storeMonitorSetting(MonitorSetting::RoutingPolicy, setterText(call.argument, "policy"));
    postMonitorJob([] { runMonitorSettingChanged(MonitorSetting::RoutingPolicy); });
    reply.success(true);
  } else if (method == QLatin1String("setSailClick")) {
    SetSailArm::instance().clickNow([answer = reply.later()](ArmedClickOutcome outcome) {
      answer.success(outcome.kind == ArmedClickOutcome::Kind::Clicked);
    });
  } else if (method == QLatin1String("armSetSailClick")) {
    const QCborValue at = call.argument.isMap() ? call.argument.toMap().value(QStringLiteral("press_at_us")) : QCborValue();
    // Like every method, no error envelope: false tells the caller to click the plain way.
    if (!at.isInteger()) {
      reply.success(false);
      return;
    }
    std::int64_t pressAtNs = 0;
    if (__builtin_mul_overflow(at.toInteger(), std::int64_t{1000}, &pressAtNs))
      pressAtNs = at.toInteger() < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    SetSailArm::instance().arm(pressAtNs, [answer = reply.later()](ArmedClickOutcome outcome) {
      answer.success(armedOutcomeToCbor(outcome));
    });
  } else if (method == QLatin1String("cancelSetSailClick")) {
    // The armed click answers its own call with "cancelled"; this one says whether there was one.
    reply.success(SetSailArm::instance().cancel());
  } else if (method == QLatin1String("relaunchAsAdmin")) {
    // Answers when the prompt has ended or the helper has attached, maybe minutes later.
    postMonitorJob([answer = reply.later()] { answer.success(runMonitorRelaunch()); });
  } else {
    reply.notImplemented();
  }
}

}  // namespace khv
