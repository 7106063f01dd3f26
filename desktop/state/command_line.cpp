/*
 * Scans every argument for the two URL flags, in either the spaced form or the "=" form. A later
 * occurrence overwrites an earlier one, and every other argument is skipped.
 */
#include "state/command_line.h"

#include <cstdio>

namespace khv {

CommandLineOverrides parseCommandLine(const QStringList& args) {
  CommandLineOverrides out;
  auto take = [&](const QString& arg, qsizetype& i, const QString& flag, std::optional<QString>& into) {
    if (arg == flag) {
      // A bare flag given as the last argument only prints a warning and keeps any earlier value.
      // "--update-url=" instead sets an empty URL.
      if (i + 1 < args.size()) {
        into = args[++i];
      } else {
        std::fprintf(stderr, "%s needs a URL; ignored\n", qPrintable(flag));
      }
      return true;
    }
    if (arg.startsWith(flag + QLatin1Char('='))) {
      into = arg.mid(flag.size() + 1);
      return true;
    }
    return false;
  };
  for (qsizetype i = 0; i < args.size(); ++i) {
    const QString& arg = args[i];
    if (take(arg, i, QStringLiteral("--backend"), out.backend)) continue;
    take(arg, i, QStringLiteral("--update-url"), out.updateUrl);
  }
  return out;
}

}  // namespace khv
