// keelhaven: the host program. It prepares the process, serves khv/native, opens the main
// window with the UI module from data/ beside the executable, and runs the event loop.
#include <QDir>
#include <QGuiApplication>
#include <QIcon>
#include <QPixmap>
#include <QQuickWindow>

#include <cstdio>
#include <cstdlib>

#include "channel/method_channel.h"
#include "host/bridge/monitor_control.h"
#include "host/bridge/native_bridge.h"
#include "host/entry/command_line_help.h"
#include "host/entry/host_platform.h"
#include "host/entry/host_window.h"

namespace {

// While the platform comes up, its complaints wait here: without a display Qt writes
// several lines and aborts; we write one and exit 1.
QtMessageHandler g_defaultHandler = nullptr;
QString g_platformComplaint;

void startupMessages(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  const bool platform = context.category && QByteArray(context.category).startsWith("qt.qpa");
  if (type == QtFatalMsg) {
    const QString why = g_platformComplaint.isEmpty() ? message : g_platformComplaint;
    std::fprintf(stderr, "keelhaven: cannot open the display: %s\n", qPrintable(why.simplified()));
    std::fflush(stderr);
    std::_Exit(1);
  }
  if (platform) {
    if (g_platformComplaint.isEmpty() && type != QtDebugMsg && type != QtInfoMsg) g_platformComplaint = message;
    return;
  }
  if (g_defaultHandler) g_defaultHandler(type, context, message);
  else std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
}

}  // namespace

int main(int argc, char** argv) {
  khv::prepareProcess();
  if (auto answered = khv::answerHelpOrVersion(argc, argv)) {
    khv::finishProcess();
    return *answered;
  }
  // The command line belongs to the UI module, as given. Qt sees only the program name, so
  // an argument such as "-platform" is never taken as one of Qt's options (Qt still reads
  // its environment variables).
  const QStringList arguments = khv::hostArguments(argc, argv);
  int qtArgc = argc > 0 ? 1 : 0;
  char* qtArgv[] = {argc > 0 ? argv[0] : nullptr, nullptr};

  // The X11 window class names the desktop entry, so docks tie the window to its launcher.
  if (qEnvironmentVariableIsEmpty("RESOURCE_NAME")) qputenv("RESOURCE_NAME", "org.keelhaven.Keelhaven");
  g_defaultHandler = qInstallMessageHandler(&startupMessages);
  QGuiApplication app(qtArgc, qtArgv);
  qInstallMessageHandler(g_defaultHandler);
  QGuiApplication::setApplicationName(QStringLiteral("Keelhaven"));
  QGuiApplication::setDesktopFileName(QStringLiteral("org.keelhaven.Keelhaven"));
  // From a pixmap, so the icon knows its size (a bare file name lists none, and X11 then
  // gets no icon at all).
  QGuiApplication::setWindowIcon(QIcon(QPixmap(QStringLiteral(":/khv/icons/org.keelhaven.Keelhaven.png"))));
  QGuiApplication::setApplicationVersion(QStringLiteral(KHV_APP_VERSION));
  // Without a display there is no GPU context to be had; Qt Quick draws in software.
  if (QGuiApplication::platformName() == QLatin1String("offscreen") ||
      QGuiApplication::platformName() == QLatin1String("minimal")) {
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  }
#ifndef _WIN32
  // The pages are flat panels and text. On Linux a GL stack (often Mesa's llvmpipe) costs
  // some 100 MB of memory for nothing we draw; the software renderer draws the same pages.
  // QT_QUICK_BACKEND still picks another one.
  if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) {
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  }
#endif

  khv::quitOnTerminationSignals();
  khv::installPacketMonitor();
  // Every way out of the event loop (window closed, or the UI ending the process through
  // QCoreApplication::exit after a relaunch or installer start) stops and joins the
  // monitor threads here, while MonitorState and the packet libraries are still alive.
  QObject::connect(&app, &QCoreApplication::aboutToQuit, [] { khv::runMonitorStop(); });

  int code = 1;
  {
    khv::MethodChannel channel(QString::fromLatin1(khv::NativeBridge::kChannelName));
    khv::NativeBridge::attach(channel);

    khv::HostWindow window;
    QString error;
    const QString data = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("data"));
    khv::installUiFonts(data);
    if (!window.loadUi(data, QStringLiteral("Keelhaven"), QStringLiteral("KhvApp"), arguments, &error)) {
      std::fprintf(stderr, "keelhaven: %s\n", qPrintable(error.simplified()));
      khv::runMonitorStop();
      khv::finishProcess();
      return 1;
    }
    window.start();
    if (!window.handle()) {
      std::fprintf(stderr, "keelhaven: cannot create the main window\n");
    } else {
      code = app.exec();
      window.savePlacement();
    }
    khv::runMonitorStop();
  }
  khv::finishProcess();
  return code;
}
