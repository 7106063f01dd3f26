/*
 * Takes the first non-empty of LC_ALL, LC_TIME and LANG, trims it to a bare locale name, and asks
 * Qt whether that locale's short time format lacks an AM/PM marker.
 */
#include "os/clock_format.h"

#include <QLocale>

namespace khv {

bool systemUses24HourClock(const std::function<QString(const QString&)>& env) {
  QString name;
  for (const char* var : {"LC_ALL", "LC_TIME", "LANG"}) {
    name = env(QString::fromLatin1(var));
    if (!name.isEmpty()) break;
  }
  // The codeset and the modifier are cut off, so "de_DE.UTF-8@euro" becomes "de_DE".
  name = name.section(QLatin1Char('.'), 0, 0).section(QLatin1Char('@'), 0, 0);
  if (name.isEmpty() || name == QLatin1String("C") || name == QLatin1String("POSIX")) return false;
  const QLocale locale(name);
  if (locale.language() == QLocale::C) return false;
  return !locale.timeFormat(QLocale::ShortFormat).contains(QLatin1String("ap"), Qt::CaseInsensitive);
}

}  // namespace khv
