#include "lobby/lobby_texts.h"

#include "settings/settings_store.h"

#include <QUrl>

namespace khv {

QString startPageConnectionLine(bool connected, bool reconnecting) {
  if (connected) return QStringLiteral("Connected to server.");
  return reconnecting ? QStringLiteral("Reconnecting to server...") : QStringLiteral("Connecting to server...");
}

QString startPageConnectionLine(bool connected, bool reconnecting, bool manualDisconnect,
                                const QString& stopReason) {
  if (!connected && !reconnecting) {
    if (!stopReason.isEmpty()) return stopReason;
    if (manualDisconnect) return QStringLiteral("Disconnected. Press Connect to go online.");
  }
  return startPageConnectionLine(connected, reconnecting);
}

QString lobbyConnectionLine(bool connected, bool reconnecting) {
  if (connected) return {};
  return reconnecting ? QStringLiteral("Connection lost - reconnecting...") : QStringLiteral("Connection lost.");
}

QString lobbyCode(const Json& lobby) {
  const Json& code = member(lobby, "code");
  return code.is_null() ? QString() : textForm(code);
}

qint64 lobbyMaxPlayers(const Json& lobby) {
  const Json& max = member(lobby, "max_players");
  return max.is_number_integer() ? max.get<qint64>() : 6;
}

QString serverAddressProblem(const QString& text) {
  const QString address = text.trimmed();
  if (address.isEmpty()) return QStringLiteral("Enter the address of your crew's server.");
  const QUrl url(address, QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  if (!url.isValid() || (scheme != QLatin1String("ws") && scheme != QLatin1String("wss")))
    return QStringLiteral("The address must start with ws:// or wss://.");
  const QString host = url.host().toLower();
  if (host.isEmpty()) return QStringLiteral("The address must name a server after ws:// or wss://.");
  static const char* const reserved[] = {"example", "example.com", "example.net", "example.org"};
  for (const char* name : reserved) {
    const QString r = QString::fromLatin1(name);
    if (host == r || host.endsWith(QLatin1Char('.') + r) || isPlaceholderUrl(address))
      return QStringLiteral("That is only an example. Use the address your crew's server has.");
  }
  return {};
}

}  // namespace khv
