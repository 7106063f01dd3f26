#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace khv {

// Per-run replacements for the URL fields, from the arguments the host hands over.
struct CommandLineOverrides {
  std::optional<QString> backend;
  std::optional<QString> updateUrl;
  bool operator==(const CommandLineOverrides&) const = default;
};

// Reads "--backend URL", "--update-url URL" and their "--flag=URL" forms; the last one
// given wins. Other arguments belong to the host and are skipped.
CommandLineOverrides parseCommandLine(const QStringList& args);

}  // namespace khv
