#pragma once
// The main window: a Qt Quick window owning the QML engine that runs the UI module.
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStringList>

#include <memory>

namespace khv {

class HostWindow : public QQuickWindow {
  Q_OBJECT
  Q_PROPERTY(bool revealed READ revealed NOTIFY revealedChanged)

 public:
  static constexpr int kMinimumDeviceWidth = 1024;
  static constexpr int kMinimumDeviceHeight = 640;

  HostWindow();
  ~HostWindow() override;

  // Imports `module` from `importDir` and creates its `root` item with `arguments` as the
  // root's "arguments" property. False with the reason in `error` when that fails.
  bool loadUi(const QString& importDir, const QString& module, const QString& root,
              const QStringList& arguments, QString* error);

  // Places the window where it was last (or at (10, 10), 1280 x 720 logical pixels), fitted
  // to the screen it opens on, and maps it fully transparent: a hidden Qt window renders
  // nothing, so the first frame is drawn unseen and the window becomes visible to the user
  // when that frame has been presented. Without a real screen (offscreen) it keeps the
  // default place.
  void start();
  // Remembers the place and size for the next start (not while maximised or full screen).
  void savePlacement() const;

  bool revealed() const { return revealed_; }
  QQuickItem* rootItem() const { return root_.get(); }
  QQmlEngine& engine() { return *engine_; }

  // The logical minimum for a device-pixel ratio: never below 1024 x 640 device pixels.
  static QSize minimumLogicalSize(qreal devicePixelRatio);

 signals:
  void revealedChanged();

 private:
  void updateMinimumSize();
  void onFrameSwapped();
  bool onRealScreen() const;

  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<QQuickItem> root_;
  bool revealed_ = false;
};

}  // namespace khv
