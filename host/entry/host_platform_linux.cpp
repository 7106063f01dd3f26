#include "host/entry/host_platform.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QStringDecoder>

#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/private_files_linux.h"
#include "host/helper/packet_monitor.h"
#include "host/os/root_folders_linux.h"
#include "host/watcher/monitor.h"

namespace khv {
namespace {

// Qt keeps its runtime files in XDG_RUNTIME_DIR and, without a private one of ours there
// (root with no /run/user/0, su, a container, a session without logind), makes one in /tmp
// and warns at every start. A folder of our own in the cache folder serves instead.
void ensureRuntimeFolder() {
  if (!base::ownRuntimeFolder().empty()) return;
  const std::string cache = base::userCacheFolder();
  if (cache.empty()) return;
  const std::string app = cache + "/Keelhaven", folder = app + "/run";
  for (const std::string& f : {cache, app}) ::mkdir(f.c_str(), 0700);
  // One of ours made wider is narrowed: the folder itself, never a link's target.
  if (base::makePrivateFolder(folder, {}, true)) ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
}

}  // namespace

void prepareProcess() {
  // Before Qt, fontconfig or the settings read a folder: as root, only root's own.
  os::takeRootsOwnFolders();
  ensureRuntimeFolder();
}
void finishProcess() {}
void applyTitleBarTheme(QWindow&) {}

void installPacketMonitor() {
  if (::geteuid() == 0) {
    installMonitor();
  } else {
    helper::installHelperMonitor();
  }
}

namespace {
int g_signalPipe[2] = {-1, -1};
void onSignal(int) {
  const char byte = 1;
  // Only async-signal-safe work here; the event loop does the rest.
  [[maybe_unused]] auto n = ::write(g_signalPipe[1], &byte, 1);
}
}  // namespace

void quitOnTerminationSignals() {
  if (g_signalPipe[0] >= 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) != 0) return;
  auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, qApp);
  QObject::connect(notifier, &QSocketNotifier::activated, qApp, [] {
    char byte;
    [[maybe_unused]] auto n = ::read(g_signalPipe[0], &byte, 1);
    QCoreApplication::quit();
  });
  struct sigaction sa {};
  sa.sa_handler = &onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

QStringList hostArguments(int argc, char** argv) {
  QStringList out;
  for (int i = 1; i < argc; ++i) {
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(QByteArrayView(argv[i]));
    out.append(utf8.hasError() ? QString() : text);
  }
  return out;
}

void installUiFonts(const QString&) {}

}  // namespace khv
