/*
 * Formats log timestamps in a fixed US English locale, 12-hour with AM/PM unless a 24-hour clock
 * is requested. That choice is read from the environment once per process.
 */
#include "state/activity_log.h"

#include <QLocale>

namespace khv {

QString formatLogTime(const QTime& time, bool use24HourClock) {
  static const QLocale us(QLocale::English, QLocale::UnitedStates);
  return us.toString(time, use24HourClock ? QStringLiteral("HH:mm") : QStringLiteral("h:mm AP"));
}

bool processUses24HourClock() {
  static const bool use24 = systemUses24HourClock([](const QString& name) {
    return qEnvironmentVariable(name.toLocal8Bit().constData());
  });
  return use24;
}

}  // namespace khv
