#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

namespace khv {

enum class SettingsPlatform { Windows, Linux };

// Looks up an environment variable; an empty result counts as unset.
using EnvLookup = std::function<QString(const QString& name)>;

SettingsPlatform currentSettingsPlatform();
EnvLookup processEnvironment();

// Where settings.json lives. Windows: APPDATA, else LOCALAPPDATA, else the current folder,
// joined with backslashes. Linux: APPDATA, LOCALAPPDATA, XDG_CONFIG_HOME, else ~/.config.
QString settingsFilePath(SettingsPlatform platform, const EnvLookup& env, const QString& currentDir);

// The five persisted values, in file order.
struct SettingsValues {
  QString username;
  QString backend;
  QString updateManifest;
  QString selectedCity;
  QString routingPolicy;
  bool operator==(const SettingsValues&) const = default;
};

// Compact JSON object, keys in file order, every value a string.
QByteArray encodeSettings(const SettingsValues& values);

// Applies a file's content onto values. False (and values untouched) when the content is
// not a JSON object.
bool decodeSettings(const QByteArray& content, SettingsValues& values);

// Creates the folder and replaces the file whole through a temporary file, so a reader
// never sees a half-written file. False on any failure.
bool writeSettingsFile(const QString& path, const QByteArray& content);

}  // namespace khv
