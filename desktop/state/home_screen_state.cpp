#include "state/home_screen_state.h"

#include "channel/method_channel.h"
#include "lobby/lobby_texts.h"

#include <QDateTime>
#include <QTimer>
#include <QWebSocket>

#include <cstdio>

#ifndef KHV_DEFAULT_BACKEND
#error "KHV_DEFAULT_BACKEND must come from the build"
#endif
#ifndef KHV_DEFAULT_UPDATE_URL
#error "KHV_DEFAULT_UPDATE_URL must come from the build"
#endif

namespace khv {

// ---- JSON helpers ----

Json asMap(const Json& value) { return value.is_object() ? value : Json::object(); }

std::optional<Json> asNullableMap(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return asMap(value);
}

const Json& member(const Json& obj, const char* key) {
  static const Json null;
  if (!obj.is_object()) return null;
  auto it = obj.find(key);
  return it == obj.end() ? null : *it;
}

QString textForm(const Json& value) {
  if (value.is_string()) return QString::fromStdString(value.get<std::string>());
  return QString::fromStdString(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

QVariant toVariant(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return QVariant::fromValue<qint64>(value.get<qint64>());
    case Json::value_t::number_unsigned: return QVariant::fromValue<quint64>(value.get<quint64>());
    case Json::value_t::number_float: return value.get<double>();
    case Json::value_t::string: return QString::fromStdString(value.get<std::string>());
    case Json::value_t::array: {
      QVariantList list;
      for (const auto& item : value) list.append(toVariant(item));
      return list;
    }
    case Json::value_t::object: {
      QVariantMap map;
      for (const auto& [k, v] : value.items()) map.insert(QString::fromStdString(k), toVariant(v));
      return map;
    }
    default: return {};
  }
}

// ---- command line ----

CommandLineOverrides parseCommandLine(const QStringList& args) {
  CommandLineOverrides out;
  auto take = [&](const QString& arg, qsizetype& i, const QString& flag, std::optional<QString>& into) {
    if (arg == flag) {
      if (i + 1 < args.size()) {
        into = args[++i];
      } else {
        std::fprintf(stderr, "%s needs a URL; ignored\n", qPrintable(flag));
      }
      return true;
    }
    if (arg.startsWith(flag + QLatin1Char('='))) {
      into = arg.mid(flag.size() + 1);
      return true;
    }
    return false;
  };
  for (qsizetype i = 0; i < args.size(); ++i) {
    const QString& arg = args[i];
    if (take(arg, i, QStringLiteral("--backend"), out.backend)) continue;
    take(arg, i, QStringLiteral("--update-url"), out.updateUrl);
  }
  return out;
}

// ---- lifecycle ----

HomeScreenState::HomeScreenState(QObject* parent)
    : QObject(parent),
      backend_(QStringLiteral(KHV_DEFAULT_BACKEND)),
      updateUrl_(QStringLiteral(KHV_DEFAULT_UPDATE_URL)),
      native_(new MethodChannelClient(QStringLiteral("khv/native"), this)) {}

void HomeScreenState::setNativeChannelName(const QString& name) {
  // Answers still due on the old channel are dropped with its client.
  delete native_;
  native_ = new MethodChannelClient(name, this);
}

HomeScreenState::~HomeScreenState() {
  // Sockets are our children; cut their signals first so none reaches a half-destroyed state.
  dispose();
}

void HomeScreenState::initState() {
  if (initialized_) return;
  initialized_ = true;
  pollTimer_ = new QTimer(this);
  pollTimer_->setInterval(pollInterval_);
  // Fire and forget: a slow host answer may overlap the next poll.
  QObject::connect(pollTimer_, &QTimer::timeout, this, [this] { refreshNativeSnapshot(); });
  pollTimer_->start();
}

void HomeScreenState::firstFrameDrawn() {
  if (!initialized_ || attached_ || disposed_) return;
  setState([this] { attached_ = true; });
  loadSettings();
  applyOverrides();
  QPointer<HomeScreenState> self(this);
  startMonitor([self] {
    if (!self || self->disposed_) return;
    self->connect([self] {
      if (!self || self->disposed_) return;
      self->checkForUpdates(true);
    });
  });
}

void HomeScreenState::setCommandLine(const QStringList& args) { overrides_ = parseCommandLine(args); }

void HomeScreenState::applyOverrides() {
  if (!overrides_.backend && !overrides_.updateUrl) return;
  setState([this] {
    if (overrides_.backend) {
      backendBeforeOverride_ = backend_;
      backend_ = *overrides_.backend;
    }
    if (overrides_.updateUrl) {
      updateUrlBeforeOverride_ = updateUrl_;
      updateUrl_ = *overrides_.updateUrl;
    }
  });
}

void HomeScreenState::dispose() {
  if (disposed_) return;
  disposed_ = true;
  attached_ = false;
  // Answers still on their way (a Set Sail click, a snapshot) find the state detached.
  for (QTimer** timer : {&pollTimer_, &countdownTimer_, &reconnectTimer_}) {
    if (*timer) {
      (*timer)->stop();
      (*timer)->deleteLater();
      *timer = nullptr;
    }
  }
  abandonAttempt();
  cancelSubscription();
  if (channel_) {
    QWebSocket* socket = channel_;
    channel_ = nullptr;
    socket->disconnect(this);
    socket->close();
    socket->deleteLater();
  }
}

void HomeScreenState::setState(const std::function<void()>& change) {
  change();
  emit changed();
}

void HomeScreenState::addLog(const QString& text) {
  if (!attached_) return;
  static const bool use24 = systemUses24HourClock([](const QString& name) {
    return qEnvironmentVariable(name.toLocal8Bit().constData());
  });
  const QString line = QLatin1Char('[') + formatLogTime(QTime::currentTime(), use24) +
                       QStringLiteral("] ") + text;
  std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
  setState([&] {
    logs_.prepend(line);
    if (logs_.size() > 200) logs_.resize(200);
  });
}

// ---- text fields and page switches ----

void HomeScreenState::setBackendController(const QString& text) {
  if (text == backend_) return;
  // The user's own edit replaces a command-line value for saving, too.
  backendBeforeOverride_.reset();
  setState([&] { backend_ = text; });
}

void HomeScreenState::setUpdateUrlController(const QString& text) {
  if (text == updateUrl_) return;
  updateUrlBeforeOverride_.reset();
  setState([&] { updateUrl_ = text; });
}

void HomeScreenState::setNameController(const QString& text) {
  if (text != name_) setState([&] { name_ = text; });
}

void HomeScreenState::setCodeController(const QString& text) {
  if (text != code_) setState([&] { code_ = text; });
}

void HomeScreenState::setShowSettings(bool on) {
  if (on != showSettings_) setState([&] { showSettings_ = on; });
}

void HomeScreenState::setDiagnosticsExpanded(bool on) {
  if (on != diagnosticsExpanded_) setState([&] { diagnosticsExpanded_ = on; });
}

// ---- derived ----

std::vector<Json> HomeScreenState::lobbyPlayers() const {
  std::vector<Json> players;
  if (!lobby_) return players;
  const Json& list = member(*lobby_, "players");
  if (!list.is_array()) return players;
  for (const auto& item : list) {
    if (item.is_object()) players.push_back(item);
  }
  return players;
}

std::optional<Json> HomeScreenState::me() const {
  if (!playerId_) return std::nullopt;
  const std::string id = playerId_->toStdString();
  for (const auto& player : lobbyPlayers()) {
    const Json& pid = member(player, "id");
    if (pid.is_string() && pid.get<std::string>() == id) return player;
  }
  return std::nullopt;
}

QVariantList HomeScreenState::lobbyPlayersVariant() const {
  QVariantList out;
  for (const auto& player : lobbyPlayers()) out.append(toVariant(player));
  return out;
}

QVariant HomeScreenState::meVariant() const {
  auto mine = me();
  return mine ? toVariant(*mine) : QVariant();
}

// ---- property views ----

static QVariant optionalText(const std::optional<QString>& v) { return v ? QVariant(*v) : QVariant(); }

QObject* HomeScreenState::channelObject() const { return channel_; }
QObject* HomeScreenState::pollTimerObject() const { return pollTimer_; }
QObject* HomeScreenState::countdownTimerObject() const { return countdownTimer_; }
QObject* HomeScreenState::reconnectTimerObject() const { return reconnectTimer_; }
QVariant HomeScreenState::sidVariant() const { return optionalText(sid_); }
QVariant HomeScreenState::playerIdVariant() const { return optionalText(playerId_); }
QVariant HomeScreenState::resumeTokenVariant() const { return optionalText(resumeToken_); }
QVariant HomeScreenState::lastPublishKeyVariant() const { return optionalText(lastPublishKey_); }
QVariant HomeScreenState::lobbyVariant() const { return lobby_ ? toVariant(*lobby_) : QVariant(); }

}  // namespace khv
