#pragma once

#include "state/json_map.h"

#include <QCborMap>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>

namespace khv {

// The host's status as the UI last saw it. Until the first poll answers it holds the
// defaults below; the monitor client fills it from the host's "snapshot" map.
struct NativeSnapshot {
  QString platform = QStringLiteral("unknown");
  bool isAdmin = false;
  bool gameRunning = false;
  QString gameStatus = QStringLiteral("closed");
  std::optional<QString> serverIp;
  std::optional<qint64> serverPort;
  std::optional<QString> serverCity;
  std::optional<QString> serverRegion;
  bool packetCaptureActive = false;
  bool packetPolicyActive = false;
  bool clickAutomationAvailable = false;
  QStringList routerEvents;
  std::optional<QString> lastError;
  // The host's first start is writing the runtime files.
  bool monitorStarting = false;

  bool operator==(const NativeSnapshot&) const = default;

  // The decoded "snapshot" map. A key that must hold text or an integer but holds another
  // type makes the whole answer unusable: none, with the reason in `error`.
  static std::optional<NativeSnapshot> fromMap(const QCborMap& map, QString* error = nullptr);
  // What a failed poll shows: the defaults with the failure's text.
  static NativeSnapshot errorSnapshot(const QString& error);

  // {"ip","port","city","region"} while both address and port are known, else none.
  std::optional<Json> serverInfo() const;
  // Compact {"status","server_info"}: equal keys publish the same lobby update.
  // `withClick`: the server keeps whether we can click for the member, so its change counts.
  QString publishKey(bool withClick = false) const;

  // Keys follow the host's snapshot map so pages read the same names.
  QVariantMap toVariantMap() const {
    auto opt = [](const auto& v) { return v ? QVariant::fromValue(*v) : QVariant(); };
    return {
        {QStringLiteral("platform"), platform},
        {QStringLiteral("is_admin"), isAdmin},
        {QStringLiteral("game_running"), gameRunning},
        {QStringLiteral("game_status"), gameStatus},
        {QStringLiteral("server_ip"), opt(serverIp)},
        {QStringLiteral("server_port"), opt(serverPort)},
        {QStringLiteral("server_city"), opt(serverCity)},
        {QStringLiteral("server_region"), opt(serverRegion)},
        {QStringLiteral("packet_capture_active"), packetCaptureActive},
        {QStringLiteral("packet_policy_active"), packetPolicyActive},
        {QStringLiteral("click_automation_available"), clickAutomationAvailable},
        {QStringLiteral("router_events"), routerEvents},
        {QStringLiteral("last_error"), opt(lastError)},
        {QStringLiteral("monitor_starting"), monitorStarting},
    };
  }
};

}  // namespace khv
