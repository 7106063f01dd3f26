/*
 * Turns a HomeScreenState into the maps and actions a QML home screen binds to. The model owns the
 * state and re-emits its changed signal, and it builds the header, start, lobby and settings maps
 * fresh on each read. Page actions re-read the same maps before acting, so a button's enable rule
 * and its action's guard match. A one-second seat clock keeps seat times moving while any member's
 * seat is timed, and a single-shot confirm timer arms the second press of "Set Sail anyway".
 * Questions are held as callbacks keyed by id until answerDialog or destruction answers them.
 * IconFont registers the icon font once per process.
 */
#include "screens/home_screen_model.h"

#include "crew/same_server.h"
#include "invites/invite_link.h"
#include "lobby/lobby_texts.h"
#include "state/activity_log.h"
#include "state/home_screen_state.h"
#include "screens/page_texts.h"

#include <QClipboard>
#include <QTimer>
#include <QGuiApplication>
#include <QQuickWindow>

namespace khv {
namespace {

// A function-local static, so a factory set once applies to every model built afterwards; an empty
// factory means the default HomeScreenState is used.
HomeScreenModel::StateFactory& stateFactory() {
  static HomeScreenModel::StateFactory factory;
  return factory;
}

// The icon-and-text pair shared by the start strip and the spiking view.
QVariantMap iconText(const QString& icon, const QString& text) {
  return {{QStringLiteral("icon"), icon}, {QStringLiteral("text"), text}};
}

// Shared by the lobby and settings maps, so both pages show the same strip with its warning flag.
QVariantMap spikingView(const MonitorClient& monitor) {
  const SpikingStrip strip = spikingStrip(monitor.routingPolicy(), monitor.snapshot(), monitor.policyReported());
  QVariantMap view = iconText(strip.icon, strip.text);
  view.insert(QStringLiteral("warning"), strip.warning);
  return view;
}

// The start page asks for the crew's server: the settings are in and name none. Before that
// a saved server is not known yet, and must not flash the question by.
bool askingForServer(const HomeScreenState& s) { return s.settingsRead() && s.serverNeeded(); }

// With no server to try, nothing is connecting.
Link linkOf(const HomeScreenState& s) {
  const LobbyConnection& c = s.connection();
  // A live connection still wins: once connected, linkState decides even while the server question
  // stands.
  if (askingForServer(s) && !c.connected()) return Link::Offline;
  return linkState(c.connected(), c.manualDisconnect(), c.stopReason());
}

// The leads an owner may pick, in the picker's order.
constexpr int kLeadSeconds[] = {3, 5, 10};

// Gives QML a plain string per source; None yields an empty string, so no region styling applies.
QString regionSourceName(RegionSource source) {
  switch (source) {
    case RegionSource::Server: return QStringLiteral("server");
    case RegionSource::Preferred: return QStringLiteral("preferred");
    case RegionSource::None: break;
  }
  return {};
}

// The lobby takes new members unless the server says it does not.
bool lobbyOpen(const Json& lobby) {
  const Json& open = member(lobby, "open");
  // A missing or non-boolean "open" counts as open: {"open": false} is closed, while {} or
  // {"open": "no"} stays open.
  return !open.is_boolean() || open.get<bool>();
}

}  // namespace

// Takes effect only for models constructed after the call; an existing model keeps the state it
// already built.
void HomeScreenModel::setStateFactory(StateFactory factory) { stateFactory() = std::move(factory); }

HomeScreenModel::HomeScreenModel(QObject* parent) : QObject(parent) {
  // The factory is handed this model, and setParent follows, so the model owns and deletes the
  // state whatever parent the factory gave it.
  state_ = stateFactory() ? stateFactory()(this) : new HomeScreenState(this);
  state_->setParent(this);
  QObject::connect(state_, &HomeScreenState::changed, this, &HomeScreenModel::changed);
  // The state asks its questions through this model's ask, which is why the destructor clears this
  // before disposing the state.
  state_->setDialogPresenter(this);
  seatClock_ = new QTimer(this);
  // Each tick emits changed so seat times shown on cards advance, then followSeatTimers stops the
  // clock once no seat is being timed.
  seatClock_->setInterval(1000);
  QObject::connect(seatClock_, &QTimer::timeout, this, [this] {
    emit changed();
    followSeatTimers();
  });
  // Every state change re-checks the seats, so the clock starts as soon as a timed seat appears
  // without waiting for a tick.
  QObject::connect(state_, &HomeScreenState::changed, this, &HomeScreenModel::followSeatTimers);
  confirmTimer_ = new QTimer(this);
  // When the confirm window lapses, changed lets the label fall back from "Press again to Set
  // Sail" to "Set Sail anyway".
  confirmTimer_->setSingleShot(true);
  QObject::connect(confirmTimer_, &QTimer::timeout, this, &HomeScreenModel::changed);
  overlay_ = new SailOverlay(state_, this);
  QObject::connect(state_, &HomeScreenState::raiseRequested, this, [this] {
    if (!window_) return;
    // Clears only the minimized flag, so a maximized or full-screen window comes back as it was;
    // without a window the request is dropped.
    window_->setWindowStates(window_->windowStates() & ~Qt::WindowMinimized);
    window_->show();
    window_->raise();
    window_->requestActivate();
  });
}

HomeScreenModel::~HomeScreenModel() {
  // The screen goes away: the state stops its timers and connection before the window does,
  // and open questions are answered with none.
  state_->setDialogPresenter(nullptr);
  state_->dispose();
  // The map is moved out before any callback runs, so a callback that asks again or answers cannot
  // change the container being walked; each gets no answer and an unticked option.
  auto open = std::move(dialogs_);
  for (auto& answer : open) if (answer) answer(std::nullopt, false);
}

QObject* HomeScreenModel::stateObject() const { return state_; }

void HomeScreenModel::setArguments(const QStringList& args) {
  // An equal list is ignored, so the state sees each command line once and argumentsChanged fires
  // only on a real change.
  if (args == arguments_) return;
  arguments_ = args;
  state_->setCommandLine(args);
  emit argumentsChanged();
}

void HomeScreenModel::setWindow(QQuickWindow* window) {
  if (window == window_) return;
  // The old window's frames must stop reaching onFirstFrame before the new window is taken.
  QObject::disconnect(frameConnection_);
  window_ = window;
  overlay_->setWindow(window);
  // frameSwapped comes from the render thread; the state lives on this one.
  if (window_ && !firstFrameSeen_) {
    frameConnection_ = QObject::connect(window_, &QQuickWindow::frameSwapped, this,
                                        &HomeScreenModel::onFirstFrame, Qt::QueuedConnection);
  }
  emit windowChanged();
}

void HomeScreenModel::componentComplete() {
  // The started_ flag makes initState run once, whether QML completes the component or the first
  // frame arrives first.
  if (started_) return;
  started_ = true;
  state_->initState();
}

void HomeScreenModel::onFirstFrame() {
  // Queued frame signals already posted before the disconnect can still arrive, so the flag
  // absorbs the extras.
  if (firstFrameSeen_) return;
  firstFrameSeen_ = true;
  QObject::disconnect(frameConnection_);
  // Keeps the order initState before firstFrameDrawn even if the frame is drawn before the
  // component completes.
  if (!started_) componentComplete();
  state_->firstFrameDrawn();
}

// ---- views ----

int HomeScreenModel::page() const {
  // The page index follows from two facts only: whether settings are open and whether a lobby
  // object is present.
  return static_cast<int>(pageFor(state_->showSettings(), state_->connection().lobby().has_value()));
}

QVariantMap HomeScreenModel::header() const {
  const bool open = state_->showSettings();
  // Computed once so the subtitle, label and icon all describe the same link state; e.g. Connected
  // shows link_off because the button then disconnects.
  const Link link = linkOf(*state_);
  return {
      {QStringLiteral("subtitle"), headerSubtitle(state_->connection().lobby(), link)},
      {QStringLiteral("settingsIcon"), open ? QStringLiteral("arrow_back") : QStringLiteral("settings")},
      {QStringLiteral("settingsTooltip"), open ? QStringLiteral("Back") : QStringLiteral("Settings")},
      {QStringLiteral("connectLabel"), connectButtonLabel(link)},
      {QStringLiteral("connectIcon"), link == Link::Connected ? QStringLiteral("link_off")
                                      : link == Link::Connecting ? QStringLiteral("hourglass_empty")
                                                                 : QStringLiteral("link")},
      {QStringLiteral("notice"), state_->notice()},
      // Until a server is known the start page's question is the way to go online.
      {QStringLiteral("connectShown"), !askingForServer(*state_)},
  };
}

// The server draft and its error live in this model, not the state, so typing does not touch saved
// settings until useServer.
QVariantMap HomeScreenModel::start() const {
  const LobbyConnection& connection = state_->connection();
  const bool connected = connection.connected();
  QVariantMap view = {
      {QStringLiteral("buttonsEnabled"), connected},
      {QStringLiteral("strip"), iconText(connected ? QStringLiteral("cloud_done") : QStringLiteral("cloud_off"),
                                         startPageConnectionLine(connected, connection.reconnecting(),
                                                                 connection.manualDisconnect(),
                                                                 connection.stopReason()))},
      {QStringLiteral("nameError"), connection.startErrors().name},
      {QStringLiteral("codeError"), connection.startErrors().code},
      // Why the last attempt failed, with the URL it tried, until one succeeds.
      {QStringLiteral("failure"), connected ? QString() : connection.lastFailure()},
      {QStringLiteral("serverNeeded"), askingForServer(*state_)},
      {QStringLiteral("serverText"), serverDraft_},
      {QStringLiteral("serverError"), serverError_},
  };
  return view;
}

QVariantMap HomeScreenModel::lobby() const {
  const LobbyConnection& connection = state_->connection();
  const MonitorClient& monitor = state_->monitor();
  // Without a lobby an empty object stands in, so member lookups such as code and open find
  // nothing rather than failing.
  const Json lobby = connection.lobby().value_or(Json::object());
  const auto players = connection.lobbyPlayers();
  const auto mine = connection.me();
  const NativeSnapshot& snap = monitor.snapshot();

  const bool owner = mine && isTrue(*mine, "is_owner");
  // Removing members and the open toggle need both ownership and the server's crew_admin feature.
  const bool crewAdmin = owner && state_->serverHas(QStringLiteral("crew_admin"));
  // A dropped seat's time counts from when its lobby object arrived.
  std::optional<qint64> sinceLobby;
  // Left empty when the server lacks seat_timers, so cards carry no seat time; e.g. now 12000 ms
  // and stamp 9500 ms give 2500 ms.
  if (state_->serverHas(QStringLiteral("seat_timers"))) sinceLobby = state_->steadyNowMs() - state_->lobbyStampMs();

  const SameServer together = sameServer(players, connection.playerId());
  QVariantList cards;
  for (size_t i = 0; i < players.size(); ++i) {
    const Json& player = players[i];
    const PlayerCardTexts card = playerCard(player, connection.playerId(), sinceLobby);
    // The marks are indexed in the same order as players, so marked[i] belongs to player i.
    const bool marked = together.marked[i];
    const bool preferred = card.regionSource == RegionSource::Preferred;
    cards.append(QVariantMap{{QStringLiteral("title"), card.title},
                             {QStringLiteral("name"), card.name},
                             {QStringLiteral("suffix"), card.suffix},
                             {QStringLiteral("chips"), card.chips},
                             {QStringLiteral("accessibleName"),
                              card.accessibleName + (marked ? QStringLiteral(", on the crew's server") : QString())},
                             {QStringLiteral("presenceChip"), card.presenceChip},
                             {QStringLiteral("sameServer"), marked},
                             {QStringLiteral("ready"), card.ready},
                             {QStringLiteral("offline"), card.offline},
                             {QStringLiteral("regionSource"), regionSourceName(card.regionSource)},
                             {QStringLiteral("regionTip"), preferred ? QStringLiteral("Preferred region, not on a server yet")
                                                                     : QString()},
                             {QStringLiteral("playerId"), textForm(member(player, "id"))},
                             {QStringLiteral("removable"), crewAdmin && !isMe(player, connection.playerId())}});
  }
  const bool ready = mine && isTrue(*mine, "is_ready");
  const Json& code = member(lobby, "code");
  const bool online = connection.connected();
  const bool counting = state_->countdownRunning();
  // With the server relaying who can be clicked for, the owner's check names each reason;
  // without it, the line and the rule stay as they were.
  const bool checks = state_->serverHas(QStringLiteral("preflight"));
  // Only the owner outside a countdown, on a server with preflight, gets a real check; everyone
  // else gets a default Preflight.
  const Preflight pre = owner && !counting && checks ? preflight(players, connection.playerId()) : Preflight{};
  // Non-owners and a running countdown get no waiting line; otherwise it comes from the preflight
  // when the server supports it, else from waitingForLine.
  const QString waiting = owner && !counting ? (checks ? pre.line : waitingForLine(players, connection.playerId())) : QString();
  // With preflight only not-ready members hold the sail back; without it any waiting line does.
  const bool held = checks ? pre.notReady : !waiting.isEmpty();
  // Everyone is ready but some cannot be clicked for, which lets the owner sail after confirming.
  const bool anyway = !pre.notReady && pre.clickBlocked;
  // True only inside the confirm window that setSail opened on the first press.
  const bool confirming = anyway && confirmTimer_->isActive();
  int leadIndex = -1;
  // leadIndex stays -1 when the state's lead is not in the list; a lead of 5 gives index 1 and
  // label "5 s".
  for (int i = 0; i < int(std::size(kLeadSeconds)); ++i)
    if (kLeadSeconds[i] == state_->sailLeadSeconds()) leadIndex = i;
  // Results of the last sail are hidden while a countdown runs and when the server does not send
  // them.
  const bool shareResults = state_->serverHas(QStringLiteral("sail_results")) && !counting;
  const SailResults results = shareResults ? sailResults(member(lobby, "last_sail"), players, connection.playerId()) : SailResults{};
  const bool open = lobbyOpen(lobby);
  QVariantList history;
  // Each attempt becomes a display line in the local clock format, its click summary and whether
  // this player took part.
  for (const auto& attempt : state_->sailHistory().attempts())
    history.append(QVariantMap{{QStringLiteral("text"), SailHistory::line(attempt, processUses24HourClock())},
                               {QStringLiteral("clicks"), SailHistory::clicksLine(attempt)},
                               {QStringLiteral("withMe"), attempt.withMe}});
  return {
      {QStringLiteral("code"), code.is_null() ? QString() : textForm(code)},
      {QStringLiteral("connectionLine"), lobbyConnectionLine(connection.connected(), connection.reconnecting())},
      {QStringLiteral("sizeLine"), crewSizeLine(players, lobby)},
      {QStringLiteral("gameIcon"), snap.gameRunning ? QStringLiteral("check_circle") : QStringLiteral("cancel")},
      {QStringLiteral("gameTitle"), snap.gameRunning ? QStringLiteral("Sea of Thieves detected")
                                                     : QStringLiteral("Sea of Thieves not running")},
      {QStringLiteral("serverLine"), serverLabel(snap)},
      {QStringLiteral("showAdmin"), !snap.isAdmin},
      {QStringLiteral("players"), cards},
      {QStringLiteral("sameServerLine"), together.line},
      {QStringLiteral("sameServerAll"), together.crew > 0 && together.together == together.crew},
      {QStringLiteral("history"), history},
      {QStringLiteral("readyIcon"), ready ? QStringLiteral("check_circle") : QStringLiteral("radio_button_unchecked")},
      {QStringLiteral("readyLabel"), ready ? QStringLiteral("Ready") : QStringLiteral("Not Ready")},
      // While the link is down every lobby action would only fail.
      {QStringLiteral("actionsEnabled"), online},
      // Once the instant is set it stays; pressing again would move the whole crew's.
      {QStringLiteral("setSailEnabled"), online && owner && !counting && !held},
      // Only members who cannot be clicked for hold it back: a second press sails anyway.
      {QStringLiteral("sailAnyway"), anyway},
      {QStringLiteral("setSailLabel"), confirming ? QStringLiteral("Press again to Set Sail")
                                       : anyway   ? QStringLiteral("Set Sail anyway")
                                                  : QStringLiteral("Set Sail")},
      {QStringLiteral("waitingLine"), waiting},
      {QStringLiteral("showStop"), state_->serverHas(QStringLiteral("sail_stop")) && state_->sailCounting()},
      {QStringLiteral("showLead"), owner && state_->serverHas(QStringLiteral("sail_lead"))},
      {QStringLiteral("leadIndex"), leadIndex},
      {QStringLiteral("leadLabel"), leadIndex < 0 ? QString() : QStringLiteral("%1 s").arg(kLeadSeconds[leadIndex])},
      {QStringLiteral("resultsLine"), results.line},
      {QStringLiteral("resultsAllClicked"), results.allClicked},
      {QStringLiteral("crewAdmin"), crewAdmin},
      {QStringLiteral("openToggleLabel"), open ? QStringLiteral("Close lobby to new members") : QStringLiteral("Open lobby")},
      {QStringLiteral("closedLine"), state_->serverHas(QStringLiteral("crew_admin")) && !open
                                         ? QStringLiteral("Closed to new members") : QString()},
      {QStringLiteral("counting"), counting},
      {QStringLiteral("countdownSeconds"), state_->countdownSeconds()},
      {QStringLiteral("sailStatus"), state_->countdown().sailStatus()},
      {QStringLiteral("selectedCity"), monitor.selectedCity()},
      {QStringLiteral("cityIndex"), preferredServers().indexOf(monitor.selectedCity())},
      {QStringLiteral("spiking"), spikingView(monitor)},
  };
}

QVariantMap HomeScreenModel::settings() const {
  const MonitorClient& monitor = state_->monitor();
  const NativeSnapshot& snap = monitor.snapshot();
  QVariantList rows;
  // Each diagnostics pair becomes a label and value row for the page's list.
  for (const auto& [label, value] : diagnosticsRows(*state_))
    rows.append(QVariantMap{{QStringLiteral("label"), label}, {QStringLiteral("value"), value}});
  int policyIndex = -1;
  QString policyLabel = monitor.routingPolicy();
  const auto& policies = routingPolicies();
  // A policy matching none of the known entries leaves index -1 and shows its raw value as the
  // label.
  for (size_t i = 0; i < policies.size(); ++i) {
    if (policies[i].value == monitor.routingPolicy()) {
      policyIndex = static_cast<int>(i);
      policyLabel = policies[i].label;
    }
  }
  return {
      {QStringLiteral("selectedCity"), monitor.selectedCity()},
      {QStringLiteral("cityIndex"), preferredServers().indexOf(monitor.selectedCity())},
      {QStringLiteral("spiking"), spikingView(monitor)},
      {QStringLiteral("countdownSound"), state_->alerts().soundOn()},
      {QStringLiteral("countdownNotification"), state_->alerts().notificationOn()},
      {QStringLiteral("askAdmin"), state_->askAdmin()},
      {QStringLiteral("diagnosticsExpanded"), state_->diagnosticsExpanded()},
      {QStringLiteral("policyIndex"), policyIndex},
      {QStringLiteral("policyLabel"), policyLabel},
      {QStringLiteral("rows"), rows},
      {QStringLiteral("routerEvents"), snap.routerEvents},
      {QStringLiteral("hasLastError"), snap.lastError.has_value()},
      {QStringLiteral("lastError"), snap.lastError.value_or(QString())},
      {QStringLiteral("checkEnabled"), !state_->updates().checkingUpdates()},
      {QStringLiteral("updateStatus"), state_->updates().updateStatus()},
      {QStringLiteral("logs"), state_->logs()},
  };
}

QStringList HomeScreenModel::cities() const { return preferredServers(); }
QStringList HomeScreenModel::cityHeadings() const { return preferredServerHeadings(); }

QStringList HomeScreenModel::policyLabels() const {
  QStringList labels;
  for (const auto& p : routingPolicies()) labels.append(p.label);
  return labels;
}

// The field texts are read from the connection and update records, so the page shows what was last
// stored there.
QString HomeScreenModel::nameText() const { return state_->connection().nameController(); }
QString HomeScreenModel::codeText() const { return state_->connection().codeController(); }
QString HomeScreenModel::backendText() const { return state_->connection().backendController(); }
QString HomeScreenModel::updateUrlText() const { return state_->updates().updateUrlController(); }

// ---- controls ----

void HomeScreenModel::pressConnect() {
  LobbyConnection& connection = state_->connection();
  // The one button both disconnects and connects, chosen by the current link.
  if (connection.connected()) connection.disconnect();
  else connection.connect();
}

void HomeScreenModel::toggleSettings() { state_->setShowSettings(!state_->showSettings()); }
void HomeScreenModel::closeSettings() { state_->setShowSettings(false); }
void HomeScreenModel::setCountdownSound(bool on) { state_->setCountdownSound(on); }
void HomeScreenModel::setCountdownNotification(bool on) { state_->setCountdownNotification(on); }
void HomeScreenModel::setAskAdmin(bool on) { state_->setAskAdmin(on); }
void HomeScreenModel::toggleDiagnostics() { state_->setDiagnosticsExpanded(!state_->diagnosticsExpanded()); }

void HomeScreenModel::editName(const QString& text) {
  // Unchanged text returns early, so settings are saved only on a real edit; the lobby code in
  // editCode is never saved.
  if (text == state_->connection().nameController()) return;
  state_->connection().setNameController(text);
  state_->settings().saveSettings();
}

void HomeScreenModel::editCode(const QString& text) { state_->connection().setCodeController(text); }

void HomeScreenModel::editBackend(const QString& text) {
  if (text == state_->connection().backendController()) return;
  // Unlike the name, the backend is set through the state, not on the connection directly.
  state_->setBackendController(text);
  state_->settings().saveSettings();
}

void HomeScreenModel::editUpdateUrl(const QString& text) {
  if (text == state_->updates().updateUrlController()) return;
  state_->setUpdateUrlController(text);
  state_->settings().saveSettings();
}

void HomeScreenModel::editServer(const QString& text) {
  if (text == serverDraft_) return;
  // Only the draft held here changes; nothing reaches the state until useServer.
  serverDraft_ = text;
  // The error was about what stood there before.
  serverError_.clear();
  emit changed();
}

void HomeScreenModel::useServer() {
  // The state returns an error text; an empty one means the server was taken and the draft is
  // cleared, otherwise the draft stays for correction.
  serverError_ = state_->useServer(serverDraft_);
  if (serverError_.isEmpty()) serverDraft_.clear();
  emit changed();
}

void HomeScreenModel::pasteLobbyCode() {
  const QClipboard* clipboard = QGuiApplication::clipboard();
  // Only text the parser accepts as a lobby code replaces the field; a missing clipboard reads as
  // empty text.
  const auto code = pastedLobbyCode(clipboard ? clipboard->text() : QString());
  if (code) state_->connection().setCodeController(*code);
}

// Returns false without a lobby, with a missing, non-string or empty code, or without a clipboard;
// only a real copy is logged.
bool HomeScreenModel::copyLobbyCode() {
  const auto& lobby = state_->connection().lobby();
  if (!lobby) return false;
  const Json& code = member(*lobby, "code");
  if (!code.is_string() || code.get<std::string>().empty()) return false;
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (!clipboard) return false;
  clipboard->setText(QString::fromStdString(code.get<std::string>()));
  state_->addLog(QStringLiteral("Lobby code copied."));
  return true;
}

bool HomeScreenModel::copyInvite() {
  const auto& lobby = state_->connection().lobby();
  if (!lobby) return false;
  // The link is built from the backend text and the invite code; if either yields nothing, nothing
  // is copied.
  const auto code = inviteCode(lobbyCode(*lobby));
  const QString link = code ? inviteLink(state_->connection().backendController(), *code) : QString();
  if (link.isEmpty()) return false;
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (!clipboard) return false;
  clipboard->setText(link);
  state_->addLog(QStringLiteral("Invite link copied."));
  return true;
}

void HomeScreenModel::copyLog() {
  const QStringList lines = state_->logs();
  // An empty log leaves the clipboard as it was; otherwise lines are joined with newlines.
  if (lines.isEmpty()) return;
  if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(lines.join(QLatin1Char('\n')));
}

void HomeScreenModel::createLobby() { state_->connection().createLobby(); }
void HomeScreenModel::joinLobby() { state_->connection().joinLobby(); }
// The page disables these when they cannot work; Enter on a stale focus must not get past that.
void HomeScreenModel::toggleReady() {
  if (lobby().value(QStringLiteral("actionsEnabled")).toBool()) state_->connection().toggleReady();
}
void HomeScreenModel::setSail() {
  // The view is rebuilt here so the check uses the current state rather than whatever the page
  // last drew.
  const QVariantMap view = lobby();
  if (!view.value(QStringLiteral("setSailEnabled")).toBool()) return;
  // The first press on "Set Sail anyway" only opens the confirm window; a second press inside
  // confirmWindow_ falls through and sails.
  if (view.value(QStringLiteral("sailAnyway")).toBool() && !confirmTimer_->isActive()) {
    confirmTimer_->start(confirmWindow_);
    emit changed();
    return;
  }
  // Stopping the timer makes the label return to its normal form after sailing.
  confirmTimer_->stop();
  state_->connection().triggerSetSail();
}
void HomeScreenModel::leaveLobby() {
  if (!lobby().value(QStringLiteral("actionsEnabled")).toBool()) return;
  // A question is asked only when this player owns the lobby and someone else would inherit it;
  // otherwise leaving is immediate.
  const QString heir = nextOwner();
  if (heir.isEmpty()) {
    state_->connection().leaveLobby();
    return;
  }
  ask(QStringLiteral("Leave the lobby?"), QStringLiteral("%1 becomes the owner.").arg(heir), QStringLiteral("Stay"),
      QStringLiteral("Leave"), [this](std::optional<bool> yes) {
        // The lobby may have gone, or the link, while the question was open.
        if (yes.value_or(false) && lobby().value(QStringLiteral("actionsEnabled")).toBool() &&
            state_->connection().lobby())
          state_->connection().leaveLobby();
      });
}

QString HomeScreenModel::nextOwner() const {
  const LobbyConnection& connection = state_->connection();
  const auto mine = connection.me();
  // Returns empty for a non-owner, and for an owner alone in the lobby.
  if (!mine || !isTrue(*mine, "is_owner")) return {};
  // The server hands the lobby to the longest-standing member, first in its list.
  for (const Json& player : connection.lobbyPlayers())
    if (!isMe(player, connection.playerId())) return playerCard(player, std::nullopt).name;
  return {};
}

void HomeScreenModel::stopSail() {
  // Follows the same rule that shows the Stop button, so a hidden button cannot be triggered.
  if (lobby().value(QStringLiteral("showStop")).toBool()) state_->stopSail();
}

void HomeScreenModel::chooseLeadAt(int index) {
  // Out-of-range indexes are ignored and the lead stays as it was.
  if (index >= 0 && index < int(std::size(kLeadSeconds))) state_->setSailLeadSeconds(kLeadSeconds[index]);
}

void HomeScreenModel::removeMember(const QString& playerId) {
  // Acts only for a crew admin; an unknown id or this player's own id asks nothing.
  if (!lobby().value(QStringLiteral("crewAdmin")).toBool()) return;
  const LobbyConnection& connection = state_->connection();
  for (const Json& player : connection.lobbyPlayers()) {
    if (textForm(member(player, "id")) != playerId || isMe(player, connection.playerId())) continue;
    const QString name = playerCard(player, std::nullopt).name;
    ask(QStringLiteral("Remove %1?").arg(name),
        QStringLiteral("%1 leaves the lobby and cannot join it again for 10 minutes.").arg(name),
        QStringLiteral("Cancel"), QStringLiteral("Remove"), [this, playerId](std::optional<bool> yes) {
          if (yes.value_or(false)) state_->removeMember(playerId);
        });
    return;
  }
}

void HomeScreenModel::toggleLobbyOpen() {
  const auto& lobby = state_->connection().lobby();
  // Flips the open flag as the server last reported it, and only for a crew admin.
  if (lobby && this->lobby().value(QStringLiteral("crewAdmin")).toBool()) state_->setLobbyOpen(!lobbyOpen(*lobby));
}

bool HomeScreenModel::seatClockRunning() const { return seatClock_->isActive(); }

void HomeScreenModel::followSeatTimers() {
  bool counting = false;
  if (state_->serverHas(QStringLiteral("seat_timers"))) {
    const qint64 since = state_->steadyNowMs() - state_->lobbyStampMs();
    for (const Json& player : state_->connection().lobbyPlayers()) {
      const PlayerCardTexts card = playerCard(player, std::nullopt, since);
      // Offline members' seats do not keep the clock running; one timed seat that is not offline
      // is enough.
      counting |= card.seatTimed && card.presenceChip != QLatin1String("Offline");
    }
  }
  // A running clock is not restarted, so the one-second ticks keep their phase.
  if (counting && !seatClock_->isActive()) seatClock_->start();
  else if (!counting) seatClock_->stop();
}

void HomeScreenModel::chooseCity(const QString& city) {
  // An empty choice selects "Any Region".
  state_->monitor().updateSelectedCity(city.isEmpty() ? QStringLiteral("Any Region") : city);
}

void HomeScreenModel::choosePolicyAt(int index) {
  const auto& policies = routingPolicies();
  const bool valid = index >= 0 && static_cast<size_t>(index) < policies.size();
  // An index outside the list falls back to "off".
  state_->monitor().updateRoutingPolicy(valid ? policies[static_cast<size_t>(index)].value : QStringLiteral("off"));
}

void HomeScreenModel::checkForUpdates() {
  // A press while a check is running is ignored, so checks never overlap.
  if (!state_->updates().checkingUpdates()) state_->updates().checkForUpdates(false);
}

// ---- dialogs ----

void HomeScreenModel::ask(const QString& title, const QString& text, const QString& rejectLabel,
                          const QString& acceptLabel, Answer answer) {
  // Wraps the plain answer as an option answer with no option label; the ticked flag is dropped.
  askWithOption(title, text, rejectLabel, acceptLabel, QString(),
                [answer = std::move(answer)](std::optional<bool> a, bool) { if (answer) answer(a); });
}

void HomeScreenModel::askWithOption(const QString& title, const QString& text, const QString& rejectLabel,
                                    const QString& acceptLabel, const QString& optionLabel, OptionAnswer answer) {
  // Ids only increase, so each open question keeps its own callback.
  const int id = nextDialogId_++;
  dialogs_.insert(id, std::move(answer));
  emit dialogRequested(id, title, text, rejectLabel, acceptLabel, optionLabel);
}

void HomeScreenModel::answerDialog(int id, int answer, bool optionTicked) {
  // Unknown or already-answered ids are ignored, so a double answer runs the callback once.
  auto it = dialogs_.find(id);
  if (it == dialogs_.end()) return;
  OptionAnswer callback = std::move(it.value());
  // The entry is removed before the call, so the callback may ask a new question; answer below 0
  // means dismissed, above 0 yes, 0 no.
  dialogs_.erase(it);
  if (callback) callback(answer < 0 ? std::nullopt : std::optional<bool>(answer > 0), optionTicked);
}

}  // namespace khv

#include <QFontDatabase>

namespace khv {

// The static initialiser runs once per process; if loading fails or reports no family, the name
// "Material Icons" is used.
IconFont::IconFont(QObject* parent) : QObject(parent) {
  // Loaded once per process; later singletons (another engine) find it registered.
  static const QString family = [] {
    const int id = QFontDatabase::addApplicationFont(QStringLiteral(":/khv/fonts/MaterialIcons-Regular.ttf"));
    const QStringList families = id < 0 ? QStringList() : QFontDatabase::applicationFontFamilies(id);
    return families.isEmpty() ? QStringLiteral("Material Icons") : families.first();
  }();
  family_ = family;
}

// Maps an icon name to its glyph text in this font.
QString IconFont::glyph(const QString& name) const { return materialIconGlyph(name); }

}  // namespace khv
