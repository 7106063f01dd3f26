#pragma once
// The QML face of the home screen: owns the HomeScreenState, hands it the host's arguments,
// tells it when the first frame is up, and turns its fields into the texts and switches the
// pages lay out. Every view is re-derived from the state on its one `changed` signal.
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QQuickWindow>
#include <QStringList>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include "screens/sail_overlay.h"
#include "state/dialog_presenter.h"

#include <chrono>
#include <functional>
#include <optional>

class QTimer;



namespace khv {

class HomeScreenState;

class HomeScreenModel : public QObject, public QQmlParserStatus, public DialogPresenter {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  Q_PROPERTY(QObject* state READ stateObject CONSTANT)
  Q_PROPERTY(QStringList arguments READ arguments WRITE setArguments NOTIFY argumentsChanged)
  Q_PROPERTY(QQuickWindow* window READ window WRITE setWindow NOTIFY windowChanged)
  Q_PROPERTY(int page READ page NOTIFY changed)
  Q_PROPERTY(QVariantMap header READ header NOTIFY changed)
  Q_PROPERTY(QVariantMap start READ start NOTIFY changed)
  Q_PROPERTY(QVariantMap lobby READ lobby NOTIFY changed)
  Q_PROPERTY(QVariantMap settings READ settings NOTIFY changed)
  Q_PROPERTY(QStringList cities READ cities CONSTANT)
  Q_PROPERTY(QStringList cityHeadings READ cityHeadings CONSTANT)
  Q_PROPERTY(QStringList policyLabels READ policyLabels CONSTANT)
  Q_PROPERTY(QString nameText READ nameText NOTIFY changed)
  Q_PROPERTY(QString codeText READ codeText NOTIFY changed)
  Q_PROPERTY(QString backendText READ backendText NOTIFY changed)
  Q_PROPERTY(QString updateUrlText READ updateUrlText NOTIFY changed)
  Q_PROPERTY(khv::SailOverlay* overlay READ overlay CONSTANT)

 public:
  // Makes the state a new model owns; tests and later services put their own subclass in.
  using StateFactory = std::function<HomeScreenState*(QObject* parent)>;
  static void setStateFactory(StateFactory factory);

  explicit HomeScreenModel(QObject* parent = nullptr);
  ~HomeScreenModel() override;

  HomeScreenState& homeState() const { return *state_; }
  SailOverlay* overlay() const { return overlay_; }
  QObject* stateObject() const;
  QStringList arguments() const { return arguments_; }
  void setArguments(const QStringList& args);
  QQuickWindow* window() const { return window_; }
  void setWindow(QQuickWindow* window);

  int page() const;
  QVariantMap header() const;
  QVariantMap start() const;
  QVariantMap lobby() const;
  QVariantMap settings() const;
  QStringList cities() const;
  QStringList cityHeadings() const;
  QStringList policyLabels() const;
  QString nameText() const;
  QString codeText() const;
  QString backendText() const;
  QString updateUrlText() const;

  // ---- what the controls do ----
  Q_INVOKABLE void pressConnect();
  Q_INVOKABLE void toggleSettings();
  // Escape on the settings page.
  Q_INVOKABLE void closeSettings();
  Q_INVOKABLE void setCountdownSound(bool on);
  Q_INVOKABLE void setCountdownNotification(bool on);
  Q_INVOKABLE void setAskAdmin(bool on);
  Q_INVOKABLE void toggleDiagnostics();
  Q_INVOKABLE void editName(const QString& text);
  Q_INVOKABLE void editCode(const QString& text);
  Q_INVOKABLE void editBackend(const QString& text);
  Q_INVOKABLE void editUpdateUrl(const QString& text);
  // The first start's question for the crew's server: the typed address, kept until used,
  // and the press that uses it (or says why it cannot).
  Q_INVOKABLE void editServer(const QString& text);
  Q_INVOKABLE void useServer();
  Q_INVOKABLE void pasteLobbyCode();
  // Both say whether something reached the clipboard.
  Q_INVOKABLE bool copyLobbyCode();
  // The lobby's https invite link on the server it lives on.
  Q_INVOKABLE bool copyInvite();
  // The activity log as shown, newest first, one line each.
  Q_INVOKABLE void copyLog();
  Q_INVOKABLE void createLobby();
  Q_INVOKABLE void joinLobby();
  Q_INVOKABLE void toggleReady();
  Q_INVOKABLE void setSail();
  // The owner of a crew is asked first, naming who takes the lobby over.
  Q_INVOKABLE void leaveLobby();
  // Stop (and Escape) while the countdown runs.
  Q_INVOKABLE void stopSail();
  // The owner's lead before the instant, by its place in `leads`.
  Q_INVOKABLE void chooseLeadAt(int index);
  // Asks first, naming the member; a yes removes the member from the lobby.
  Q_INVOKABLE void removeMember(const QString& playerId);
  Q_INVOKABLE void toggleLobbyOpen();
  // How long "Set Sail anyway" waits for its second press; tests shorten it.
  void setConfirmWindow(std::chrono::milliseconds window) { confirmWindow_ = window; }
  // Whether the once-a-second redraw for the seat timers of dropped members runs.
  bool seatClockRunning() const;
  Q_INVOKABLE void chooseCity(const QString& city);
  Q_INVOKABLE void choosePolicyAt(int index);
  Q_INVOKABLE void checkForUpdates();

  // ---- modal questions, shown by the screen's DialogPresenter.qml ----
  // `answer` gets true or false from the two buttons, none when the dialog is dismissed.
  void ask(const QString& title, const QString& text, const QString& rejectLabel,
           const QString& acceptLabel, Answer answer) override;
  void askWithOption(const QString& title, const QString& text, const QString& rejectLabel, const QString& acceptLabel,
                     const QString& optionLabel, OptionAnswer answer) override;
  // From the dialog: 1 accept, 0 reject, -1 dismissed; whether its check box was ticked.
  Q_INVOKABLE void answerDialog(int id, int answer, bool optionTicked = false);

  void classBegin() override {}
  void componentComplete() override;

 signals:
  void changed();
  void argumentsChanged();
  void windowChanged();
  void dialogRequested(int id, const QString& title, const QString& text, const QString& rejectLabel,
                       const QString& acceptLabel, const QString& optionLabel);

 private:
  void onFirstFrame();
  void followSeatTimers();
  // Who takes the lobby over when the own member leaves as its owner; empty when nobody does.
  QString nextOwner() const;

  HomeScreenState* state_ = nullptr;
  SailOverlay* overlay_ = nullptr;
  QStringList arguments_;
  QPointer<QQuickWindow> window_;
  QMetaObject::Connection frameConnection_;
  bool started_ = false;
  bool firstFrameSeen_ = false;
  int nextDialogId_ = 1;
  QHash<int, OptionAnswer> dialogs_;
  // Redraws the page each second while a dropped member's seat counts down.
  QTimer* seatClock_ = nullptr;
  QString serverDraft_;
  QString serverError_;
  // "Set Sail anyway" was pressed once; a second press before this runs out sends it.
  QTimer* confirmTimer_ = nullptr;
  std::chrono::milliseconds confirmWindow_{5000};
};

}  // namespace khv

namespace khv {

// The Material Icons font, bundled in the module: its family and each icon's glyph.
class IconFont : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Icons)
  QML_SINGLETON
  Q_PROPERTY(QString family READ family CONSTANT)

 public:
  explicit IconFont(QObject* parent = nullptr);
  QString family() const { return family_; }
  Q_INVOKABLE QString glyph(const QString& name) const;

 private:
  QString family_;
};

}  // namespace khv
