#include "settings/settings_store.h"

#include "state/home_screen_state.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace khv {

SettingsPlatform currentSettingsPlatform() {
#ifdef Q_OS_WIN
  return SettingsPlatform::Windows;
#else
  return SettingsPlatform::Linux;
#endif
}

EnvLookup processEnvironment() {
  return [](const QString& name) { return qEnvironmentVariable(name.toLocal8Bit().constData()); };
}

QString settingsFilePath(SettingsPlatform platform, const EnvLookup& env, const QString& currentDir) {
  auto firstSet = [&](std::initializer_list<const char*> names) -> QString {
    for (const char* name : names) {
      const QString value = env(QString::fromLatin1(name));
      if (!value.isEmpty()) return value;
    }
    return {};
  };
  if (platform == SettingsPlatform::Windows) {
    QString base = firstSet({"APPDATA", "LOCALAPPDATA"});
    if (base.isEmpty()) base = currentDir;
    return base + QStringLiteral("\\Keelhaven\\settings.json");
  }
  QString base = firstSet({"APPDATA", "LOCALAPPDATA", "XDG_CONFIG_HOME"});
  if (base.isEmpty()) {
    const QString home = env(QStringLiteral("HOME"));
    base = home.isEmpty() ? currentDir : home + QStringLiteral("/.config");
  }
  return base + QStringLiteral("/Keelhaven/settings.json");
}

QByteArray encodeSettings(const SettingsValues& v) {
  const Json object{
      {"username", v.username.toStdString()},
      {"backend", v.backend.toStdString()},
      {"update_manifest", v.updateManifest.toStdString()},
      {"selected_city", v.selectedCity.toStdString()},
      {"routing_policy", v.routingPolicy.toStdString()},
  };
  return QByteArray::fromStdString(object.dump(-1, ' ', false, Json::error_handler_t::replace));
}

bool decodeSettings(const QByteArray& content, SettingsValues& values) {
  const Json root = Json::parse(content.toStdString(), nullptr, false);
  if (root.is_discarded() || !root.is_object()) return false;
  auto present = [&](const char* key) -> std::optional<QString> {
    const Json& value = member(root, key);
    if (value.is_null()) return std::nullopt;
    return textForm(value);
  };
  // A missing name empties the field; every other missing value keeps the field's text.
  values.username = present("username").value_or(QString());
  if (auto v = present("backend")) values.backend = *v;
  if (auto v = present("update_manifest")) values.updateManifest = *v;
  if (auto v = present("selected_city")) values.selectedCity = *v;
  if (auto v = present("routing_policy")) values.routingPolicy = *v;
  return true;
}

bool writeSettingsFile(const QString& path, const QByteArray& content) {
  const QString native = QDir::fromNativeSeparators(path);
  if (!QDir().mkpath(QFileInfo(native).absolutePath())) return false;
  QSaveFile file(native);
  if (!file.open(QIODevice::WriteOnly)) return false;
  if (file.write(content) != content.size()) {
    file.cancelWriting();
    return false;
  }
  return file.commit();
}

// ---- the home state's side ----

QString HomeScreenState::settingsFile() const {
  return settingsFilePath(currentSettingsPlatform(), processEnvironment(), QDir::currentPath());
}

void HomeScreenState::loadSettings() {
  const QString path = QDir::fromNativeSeparators(settingsFile());
  QFile file(path);
  if (!file.exists() || !file.open(QIODevice::ReadOnly)) return;
  const QByteArray content = file.readAll();
  if (file.error() != QFileDevice::NoError) return;
  SettingsValues values{name_, backend_, updateUrl_, selectedCity_, routingPolicy_};
  if (!decodeSettings(content, values)) return;
  setState([&] {
    name_ = values.username;
    backend_ = values.backend;
    updateUrl_ = values.updateManifest;
    selectedCity_ = values.selectedCity;
    routingPolicy_ = values.routingPolicy;
  });
}

void HomeScreenState::saveSettings() {
  // A command-line URL is for this run only: while the field still holds it, the file
  // keeps the value it had.
  const SettingsValues values{
      name_.trimmed(),
      backendBeforeOverride_ && backend_ == overrides_.backend ? backendBeforeOverride_->trimmed() : backend_.trimmed(),
      updateUrlBeforeOverride_ && updateUrl_ == overrides_.updateUrl ? updateUrlBeforeOverride_->trimmed()
                                                                      : updateUrl_.trimmed(),
      selectedCity_,
      routingPolicy_,
  };
  // Written in one go on the event loop: saves cannot interleave, and the last one wins.
  writeSettingsFile(settingsFile(), encodeSettings(values));
}

std::optional<QString> HomeScreenState::cleanUsername() {
  const QString name = name_.trimmed();
  if (name.size() >= 2 && name.size() <= 20) return name;
  addLog(QStringLiteral("Name must be 2-20 characters."));
  return std::nullopt;
}

}  // namespace khv
