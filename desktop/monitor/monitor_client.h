#pragma once
// The UI's side of the host's monitor: start it, poll its snapshot, publish the game state
// to the lobby, offer the elevated restart, and carry the city and policy choices.
#include "monitor/native_snapshot.h"
#include "state/json_map.h"
#include "state/part_links.h"

#include <QObject>
#include <QString>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>

class QTimer;

namespace khv {

class MonitorClient : public QObject {
 public:
  // What the monitor client needs from the rest of the program.
  struct Links {
    SetState setState;
    HostCall host;
    LogLine log;
    // Whether the screen shows the state: the administrator question waits until it does.
    std::function<bool()> attached;
    AskUser ask;
    // Ends the process once the elevated copy has started.
    std::function<void(int code)> exitProcess;
    // Connected and in a lobby: only then do lobby updates go out.
    std::function<bool()> inLobby;
    std::function<void(const QString& type, const Json& data)> send;
    // Whether the server serves an extension (it keeps whether we can click, "preflight").
    std::function<bool(const QString& feature)> serverHas;
    // The city and policy are settings: a choice saves them.
    std::function<void()> saveSettings;
    // The administrator question with its "Don't ask again" box, and whether it is still
    // wanted; unset, the plain question is asked at every start.
    AskUserWithOption askWithOption;
    std::function<bool()> adminQuestionWanted;
    std::function<void()> dontAskAdminAgain;
    // Around the elevated restart: before the host starts the copy, and its outcome.
    std::function<void()> relaunchStarting;
    std::function<void(bool relaunched)> relaunchEnded;
  };

  explicit MonitorClient(Links links, QObject* parent = nullptr);

  // Starts the snapshot poll; a slow host answer may overlap the next poll.
  void startPoll();
  // Asynchronous: `done` runs when the host has been told everything (or a step failed).
  virtual void startMonitor(std::function<void()> done);
  // One poll of the host's snapshot, not waited for.
  virtual void refreshNativeSnapshot();
  virtual void publishNativeSnapshot(const NativeSnapshot& snapshot);
  void maybePromptForAdmin(const NativeSnapshot& snapshot);
  void relaunchAsAdmin(std::function<void(bool)> done);
  // The drop-downs' choices, carried to the host, the settings file and the lobby.
  virtual void updateSelectedCity(const QString& city);
  virtual void updateRoutingPolicy(const QString& policy);
  // The choices as the settings file holds them; the host hears of them at startMonitor.
  void setChoices(const QString& city, const QString& policy);
  // Stops the poll for good; answers still on their way change nothing.
  void dispose();

  // The poll period; tests shorten it instead of sleeping.
  void setPollInterval(std::chrono::milliseconds interval) { pollInterval_ = interval; }

  QTimer* pollTimer() const { return pollTimer_; }
  bool adminPrompted() const { return adminPrompted_; }
  QString selectedCity() const { return selectedCity_; }
  QString routingPolicy() const { return routingPolicy_; }
  const std::optional<QString>& lastPublishKey() const { return lastPublishKey_; }
  const NativeSnapshot& snapshot() const { return snapshot_; }
  // Whether a snapshot asked after the host took the latest routing policy has come: before
  // that the snapshot still shows the host as it was before the choice.
  bool policyReported() const { return policyReported_; }

 private:
  void pollSnapshot(std::function<void()> done);
  // A routing policy on its way to the host: its number, for policyHeard once it answers.
  quint64 policyOut();
  void policyHeard(quint64 number) { policyHeard_ = std::max(policyHeard_, number); }

  Links links_;
  QTimer* pollTimer_ = nullptr;
  std::chrono::milliseconds pollInterval_{2000};
  bool adminPrompted_ = false;
  QString selectedCity_ = QStringLiteral("Any Region");
  QString routingPolicy_ = QStringLiteral("off");
  std::optional<QString> lastPublishKey_;
  NativeSnapshot snapshot_;
  quint64 policySent_ = 0;
  quint64 policyHeard_ = 0;
  bool policyReported_ = false;
  bool disposed_ = false;
};

}  // namespace khv
