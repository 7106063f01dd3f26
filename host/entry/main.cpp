// keelhaven: the host program. It prepares the process, serves khv/native, opens the main
// window with the UI module from data/ beside the executable, and runs the event loop.
#include <QDir>
#include <QGuiApplication>
#include <QQuickWindow>

#include <cstdio>

#include "channel/method_channel.h"
#include "host/bridge/monitor_control.h"
#include "host/bridge/native_bridge.h"
#include "host/entry/command_line_help.h"
#include "host/entry/host_platform.h"
#include "host/entry/host_window.h"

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

  QGuiApplication app(qtArgc, qtArgv);
  QGuiApplication::setApplicationName(QStringLiteral("Keelhaven"));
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
    }
    khv::runMonitorStop();
  }
  khv::finishProcess();
  return code;
}
