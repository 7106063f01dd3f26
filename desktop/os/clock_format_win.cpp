#include "os/clock_format.h"

#include <QLocale>

namespace khv {

bool systemUses24HourClock(const std::function<QString(const QString&)>& env) {
  Q_UNUSED(env);
  // Windows' system locale carries the user's own clock choice.
  return !QLocale::system().timeFormat(QLocale::ShortFormat).contains(QLatin1String("ap"), Qt::CaseInsensitive);
}

}  // namespace khv
