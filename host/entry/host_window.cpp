#include "host/entry/host_window.h"

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QEventLoop>
#include <QQmlComponent>
#include <QScreen>

#include <cmath>

#include "host/entry/host_platform.h"
#include "host/entry/window_placement.h"

namespace khv {

HostWindow::HostWindow() : engine_(std::make_unique<QQmlEngine>()) {
  setTitle(QStringLiteral("Keelhaven"));
  setColor(QColor(0x10, 0x14, 0x18));
  // frameSwapped comes from the render thread; revealing is main-thread work.
  QObject::connect(this, &QQuickWindow::frameSwapped, this, &HostWindow::onFrameSwapped, Qt::QueuedConnection);
  QObject::connect(this, &QWindow::screenChanged, this, [this](QScreen* screen) {
    if (screen) {
      QObject::connect(screen, &QScreen::logicalDotsPerInchChanged, this, &HostWindow::updateMinimumSize,
                       Qt::UniqueConnection);
    }
    updateMinimumSize();
  });
  QObject::connect(this, &QWindow::widthChanged, this, [this](int w) { if (root_) root_->setWidth(w); });
  QObject::connect(this, &QWindow::heightChanged, this, [this](int h) { if (root_) root_->setHeight(h); });
  updateMinimumSize();
  // The UI module ends the program through the engine (Qt.quit, Qt.exit) or through
  // QCoreApplication::exit; either way the event loop returns and the host shuts down.
  QObject::connect(engine_.get(), &QQmlEngine::quit, qApp, &QCoreApplication::quit, Qt::QueuedConnection);
  QObject::connect(engine_.get(), &QQmlEngine::exit, qApp, &QCoreApplication::exit, Qt::QueuedConnection);
}

HostWindow::~HostWindow() {
  // The UI's items go before the engine that created them.
  root_.reset();
  engine_.reset();
}

QSize HostWindow::minimumLogicalSize(qreal dpr) {
  if (!(dpr > 0)) dpr = 1;
  return QSize(static_cast<int>(std::ceil(kMinimumDeviceWidth / dpr - 1e-9)),
               static_cast<int>(std::ceil(kMinimumDeviceHeight / dpr - 1e-9)));
}

void HostWindow::updateMinimumSize() { setMinimumSize(minimumLogicalSize(devicePixelRatio())); }

bool HostWindow::loadUi(const QString& importDir, const QString& module, const QString& root,
                        const QStringList& arguments, QString* error) {
  engine_->addImportPath(importDir);
  QQmlComponent component(engine_.get());
  component.setData(QStringLiteral("import %1\n%2 {}\n").arg(module, root).toUtf8(),
                    QUrl::fromLocalFile(QDir(importDir).filePath(QStringLiteral("host.qml"))));
  auto fail = [&](const QString& why) {
    if (error) *error = why;
    return false;
  };
  if (component.isLoading()) {
    // Imports resolve synchronously from local folders; wait anyway should one not.
    QEventLoop wait;
    QObject::connect(&component, &QQmlComponent::statusChanged, &wait, &QEventLoop::quit);
    while (component.isLoading()) wait.exec();
  }
  if (!component.isReady()) {
    QStringList lines;
    for (const auto& e : component.errors()) lines.append(e.description());
    return fail(QStringLiteral("cannot load the UI module %1 from %2: %3").arg(module, importDir, lines.join(QStringLiteral("; "))));
  }
  QObject* object = component.createWithInitialProperties({{QStringLiteral("arguments"), arguments}});
  if (!object) {
    QStringList lines;
    for (const auto& e : component.errors()) lines.append(e.description());
    return fail(QStringLiteral("cannot create %1: %2").arg(root, lines.join(QStringLiteral("; "))));
  }
  auto* item = qobject_cast<QQuickItem*>(object);
  if (!item) {
    delete object;
    return fail(QStringLiteral("%1 is not a visual item").arg(root));
  }
  root_.reset(item);
  item->setParentItem(contentItem());
  item->setSize(size());
  return true;
}

bool HostWindow::onRealScreen() const {
  const QString platform = QGuiApplication::platformName();
  return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

void HostWindow::start() {
  QRect rect = kDefaultWindowRect;
  if (onRealScreen()) {
    const auto saved = loadWindowRect(windowStateFile());
    QScreen* target = saved ? QGuiApplication::screenAt(saved->center()) : nullptr;
    if (!target) target = QGuiApplication::primaryScreen();
    if (target) rect = fitWindowRect(saved, target->availableGeometry(), minimumLogicalSize(target->devicePixelRatio()));
  }
  setGeometry(rect);
  // Platforms without a screen have no opacity either, and nobody to hide the window from.
  if (onRealScreen()) setOpacity(0.0);
  show();
  applyTitleBarTheme(*this);
  requestUpdate();
}

void HostWindow::savePlacement() const {
  if (!onRealScreen() || !revealed_ || windowStates() != Qt::WindowNoState) return;
  saveWindowRect(windowStateFile(), geometry());
}

void HostWindow::onFrameSwapped() {
  if (revealed_) return;
  revealed_ = true;
  setOpacity(1.0);
  emit revealedChanged();
}

}  // namespace khv
