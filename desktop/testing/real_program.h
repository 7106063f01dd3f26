#pragma once
// The real keelhaven program as a child process on Qt's offscreen platform, in folders of
// its own, with its stderr (the activity log among it) gathered as it runs.
#include "testing/test_support.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <functional>

namespace khv::testing {

// One user's machine: no settings at all, or settings with a saved name.
struct UserFolders {
  UserFolders() = default;
  explicit UserFolders(const QString& name) {
    QDir().mkpath(appData.path() + "/Keelhaven");
    QFile settings(settingsFile());
    EXPECT_TRUE(settings.open(QIODevice::WriteOnly));
    settings.write(QStringLiteral(R"({"username":"%1","admin_prompt":"never"})").arg(name).toUtf8());
  }
  QString settingsFile() const { return appData.path() + "/Keelhaven/settings.json"; }
  QTemporaryDir appData, runtime, cache;
};

class Program {
 public:
  // `adjust` may change the environment the program starts with.
  Program(const UserFolders& user, const QStringList& arguments,
          const std::function<void(QProcessEnvironment&)>& adjust = {}) {
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("QT_QUICK_BACKEND", "software");
    env.insert("APPDATA", user.appData.path());
    env.insert("LOCALAPPDATA", user.cache.path());
    env.insert("XDG_RUNTIME_DIR", user.runtime.path());
    if (adjust) adjust(env);
    process_.setProcessEnvironment(env);
    process_.setProgram(QStringLiteral(KHV_KEELHAVEN_BIN));
    process_.setArguments(arguments);
    QObject::connect(&process_, &QProcess::readyReadStandardError, [this] { err_ += process_.readAllStandardError(); });
    process_.start();
    EXPECT_TRUE(process_.waitForStarted());
  }
  ~Program() { stop(); }
  void stop() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.terminate();
    if (!waitFor([&] { return process_.state() == QProcess::NotRunning; }, 5000)) {
      process_.kill();
      process_.waitForFinished(2000);
    }
    err_ += process_.readAllStandardError();
  }
  bool logged(const QString& text) const { return QString::fromUtf8(err_).contains(text); }
  QString output() const { return QString::fromUtf8(err_); }
  bool ended() const { return process_.state() == QProcess::NotRunning; }
  int exitCode() const { return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1; }

 private:
  QProcess process_;
  QByteArray err_;
};

}  // namespace khv::testing
