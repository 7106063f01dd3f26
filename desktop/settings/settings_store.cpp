/*
 * Finds, encodes, decodes and writes the settings file, and connects it to live fields through
 * SettingsStore's links. At startup loadSettings decodes the file over the current field values.
 * applyOverrides then puts command-line URLs on top and remembers what they replaced. saveSettings
 * reads the fields, puts back any URL that still holds its command-line value, empties placeholder
 * hosts and rewrites the whole file. Every failure returns quietly without touching the fields.
 */
#include "settings/settings_store.h"

#include "os/private_files.h"
#include "state/json_map.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

namespace khv {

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
  // Windows never consults XDG_CONFIG_HOME or HOME. With neither APPDATA nor LOCALAPPDATA set, the
  // file lands under currentDir, for example D:\work\Keelhaven\settings.json.
  if (platform == SettingsPlatform::Windows) {
    QString base = firstSet({"APPDATA", "LOCALAPPDATA"});
    if (base.isEmpty()) base = currentDir;
    return base + QStringLiteral("\\Keelhaven\\settings.json");
  }
  // Other platforms check APPDATA and LOCALAPPDATA first. With only HOME=/home/ann set, the result
  // is /home/ann/.config/Keelhaven/settings.json. With nothing set, it is currentDir plus
  // /Keelhaven/settings.json.
  QString base = firstSet({"APPDATA", "LOCALAPPDATA", "XDG_CONFIG_HOME"});
  if (base.isEmpty()) {
    const QString home = env(QStringLiteral("HOME"));
    base = home.isEmpty() ? currentDir : home + QStringLiteral("/.config");
  }
  return base + QStringLiteral("/Keelhaven/settings.json");
}

bool isSailLeadSeconds(int s) { return s == 3 || s == 5 || s == 10; }

bool isPlaceholderUrl(const QString& url) {
  // The URL is trimmed before parsing and the host is compared in lower case, so
  // UPDATES.Keelhaven.example matches. The leading dot in the suffix test keeps
  // notkeelhaven.example and keelhaven.example.org out.
  const QString host = QUrl(url.trimmed()).host().toLower();
  return host == QLatin1String("keelhaven.example") || host.endsWith(QLatin1String(".keelhaven.example"));
}

QByteArray encodeSettings(const SettingsValues& v) {
  const Json object{
      {"username", v.username.toStdString()},
      {"backend", v.backend.toStdString()},
      {"update_manifest", v.updateManifest.toStdString()},
      {"selected_city", v.selectedCity.toStdString()},
      {"routing_policy", v.routingPolicy.toStdString()},
      {"countdown_sound", v.countdownSound ? "on" : "off"},
      {"countdown_notification", v.countdownNotification ? "on" : "off"},
      {"admin_prompt", v.askAdmin ? "ask" : "never"},
      {"sail_lead", std::to_string(v.sailLeadSeconds)},
      {"compact_view", v.compactView ? "on" : "off"},
      {"compact_view_place", v.compactViewPlace.toStdString()},
  };
  return QByteArray::fromStdString(object.dump(-1, ' ', false, Json::error_handler_t::replace));
}

bool decodeSettings(const QByteArray& content, SettingsValues& values) {
  const Json root = parseJson(content.toStdString());
  // A parse failure returns before values is touched, and so does a top-level array, string or
  // number. The caller keeps its fields.
  if (root.is_discarded() || !root.is_object()) return false;
  auto present = [&](const char* key) -> std::optional<QString> {
    const Json& value = member(root, key);
    // Nothing is returned for null, which the tests show is also what a missing key gives. Any
    // other value, even a number or boolean, becomes text, so 42 reads as "42".
    if (value.is_null()) return std::nullopt;
    return textForm(value);
  };
  // A missing name empties the field; every other missing value keeps the field's text.
  values.username = present("username").value_or(QString());
  if (auto v = present("backend"); v && !isPlaceholderUrl(*v)) values.backend = *v;
  if (auto v = present("update_manifest"); v && !isPlaceholderUrl(*v)) values.updateManifest = *v;
  if (auto v = present("selected_city")) values.selectedCity = *v;
  if (auto v = present("routing_policy")) values.routingPolicy = *v;
  // Only the one word that switches a default away counts; anything else keeps the default.
  if (auto v = present("countdown_sound")) values.countdownSound = *v != QLatin1String("off");
  if (auto v = present("countdown_notification")) values.countdownNotification = *v != QLatin1String("off");
  if (auto v = present("admin_prompt")) values.askAdmin = *v != QLatin1String("never");
  // toInt gives 0 for non-numeric text, which fails the check. "7" gives 7 and also fails, so only
  // 3, 5 or 10 replace the current lead.
  if (auto v = present("sail_lead"); v && isSailLeadSeconds(v->toInt())) values.sailLeadSeconds = v->toInt();
  // Unlike the three fields above, the compact view defaults to off, so only the exact word "on"
  // turns it on.
  if (auto v = present("compact_view")) values.compactView = *v == QLatin1String("on");
  if (auto v = present("compact_view_place")) values.compactViewPlace = *v;
  return true;
}

bool writeSettingsFile(const QString& path, const QByteArray& content) {
  const QString native = QDir::fromNativeSeparators(path);
  // mkpath fails when a file sits where the folder should be, and the save returns false without
  // writing anything.
  if (!QDir().mkpath(QFileInfo(native).absolutePath())) return false;
  // Never QSaveFile: it writes through a link under the name to wherever it points.
  return os::writePrivateFile(native, content);
}

// ---- the store ----

SettingsStore::SettingsStore(Links links) : links_(std::move(links)) {}

QString SettingsStore::settingsFile() const {
  return settingsFilePath(currentSettingsPlatform(), processEnvironment(), QDir::currentPath());
}

void SettingsStore::loadSettings() {
  const QString path = QDir::fromNativeSeparators(settingsFile());
  QFile file(path);
  if (!file.exists() || !file.open(QIODevice::ReadOnly)) return;
  const QByteArray content = file.readAll();
  if (file.error() != QFileDevice::NoError) return;
  // Decoding starts from the fields' current values, so every key the file lacks keeps what its
  // field already holds, except the name.
  SettingsValues values = links_.current();
  if (!decodeSettings(content, values)) return;
  links_.setState([&] { links_.apply(values); });
}

void SettingsStore::applyOverrides() {
  if (!overrides_.backend && !overrides_.updateUrl) return;
  links_.setState([this] {
    SettingsValues values = links_.current();
    if (overrides_.backend) {
      // Because this runs after loadSettings, it records the value the file gave, or the built-in
      // default. saveSettings writes that value back while the field still equals the override.
      backendBeforeOverride_ = values.backend;
      values.backend = *overrides_.backend;
    }
    if (overrides_.updateUrl) {
      updateUrlBeforeOverride_ = values.updateManifest;
      values.updateManifest = *overrides_.updateUrl;
    }
    links_.apply(values);
  });
}

void SettingsStore::saveSettings() {
  const SettingsValues now = links_.current();
  // A command-line URL is for this run only: while the field still holds it, the file
  // keeps the value it had.
  auto kept = [](const QString& url) { return isPlaceholderUrl(url) ? QString() : url.trimmed(); };
  const SettingsValues values{
      now.username.trimmed(),
      kept(backendBeforeOverride_ && now.backend == overrides_.backend ? *backendBeforeOverride_ : now.backend),
      kept(updateUrlBeforeOverride_ && now.updateManifest == overrides_.updateUrl ? *updateUrlBeforeOverride_
                                                                                 : now.updateManifest),
      now.selectedCity,
      now.routingPolicy,
      now.countdownSound,
      now.countdownNotification,
      now.askAdmin,
      now.sailLeadSeconds,
      now.compactView,
      now.compactViewPlace,
  };
  // Written in one go on the event loop: saves cannot interleave, and the last one wins.
  writeSettingsFile(settingsFile(), encodeSettings(values));
}

}  // namespace khv
