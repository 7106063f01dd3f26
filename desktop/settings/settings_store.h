#pragma once
// The five settings across runs: where the file lives, its format, and the store that
// loads it once at startup and saves it whole on every change.
#include "state/command_line.h"
#include "state/part_links.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

namespace khv {

enum class SettingsPlatform { Windows, Linux };

// Looks up an environment variable; an empty result counts as unset.
using EnvLookup = std::function<QString(const QString& name)>;

SettingsPlatform currentSettingsPlatform();
EnvLookup processEnvironment();

// Where settings.json lives. Windows: APPDATA, else LOCALAPPDATA, else the current folder,
// joined with backslashes. Linux: APPDATA, LOCALAPPDATA, XDG_CONFIG_HOME, else ~/.config.
QString settingsFilePath(SettingsPlatform platform, const EnvLookup& env, const QString& currentDir);

// The persisted values, in file order: the five that every copy reads, then the user's
// choices about alerts and questions.
struct SettingsValues {
  QString username;
  QString backend;
  QString updateManifest;
  QString selectedCity;
  QString routingPolicy;
  // "countdown_sound" and "countdown_notification": "on" or "off".
  bool countdownSound = true;
  bool countdownNotification = true;
  // "admin_prompt": "ask" or "never" (the administrator question's "Don't ask again").
  bool askAdmin = true;
  // "sail_lead": the owner's lead before Set Sail, "3", "5" or "10" seconds.
  int sailLeadSeconds = 3;
  // "compact_view": "on" or "off"; "compact_view_place": "x,y", or empty for none.
  bool compactView = false;
  QString compactViewPlace = {};
  bool operator==(const SettingsValues&) const = default;
};

// The leads an owner may choose.
bool isSailLeadSeconds(int s);

// The example addresses earlier builds carried as their defaults (the reserved
// keelhaven.example and its subdomains): they lead nowhere, so they are neither loaded
// from the file nor saved into it.
bool isPlaceholderUrl(const QString& url);

// Compact JSON object, keys in file order, every value a string.
QByteArray encodeSettings(const SettingsValues& values);

// Applies a file's content onto values. False (and values untouched) when the content is
// not a JSON object.
bool decodeSettings(const QByteArray& content, SettingsValues& values);

// Creates the folder and replaces the file whole, private, through a temporary file
// (os/private_files.h): a reader never sees a half-written file, and a link under its name
// is replaced, never written through. False on any failure.
bool writeSettingsFile(const QString& path, const QByteArray& content);

// Loads and saves the settings. The fields stay with the parts that use them; the store
// reads and writes them through its links, and fails silently both ways.
class SettingsStore {
 public:
  struct Links {
    SetState setState;
    // The five fields as they stand, untrimmed.
    std::function<SettingsValues()> current;
    // Puts values into the fields (inside the store's set-state).
    std::function<void(const SettingsValues&)> apply;
  };

  explicit SettingsStore(Links links);

  QString settingsFile() const;
  void loadSettings();
  void saveSettings();

  // Per-run URLs from the command line, put into the fields by applyOverrides (after
  // loadSettings). While a field still holds its command-line URL, saves keep the file's.
  void setCommandLine(const CommandLineOverrides& overrides) { overrides_ = overrides; }
  void applyOverrides();
  // The user typed into a URL field: from now on it is saved as it stands.
  void backendEdited() { backendBeforeOverride_.reset(); }
  void updateUrlEdited() { updateUrlBeforeOverride_.reset(); }

 private:
  Links links_;
  CommandLineOverrides overrides_;
  // Values the file held before a command-line override, so a save keeps them.
  std::optional<QString> backendBeforeOverride_;
  std::optional<QString> updateUrlBeforeOverride_;
};

}  // namespace khv
