#include "state/activity_log.h"

#include <QLocale>

namespace khv {

QString formatLogTime(const QTime& time, bool use24HourClock) {
  static const QLocale us(QLocale::English, QLocale::UnitedStates);
  return us.toString(time, use24HourClock ? QStringLiteral("HH:mm") : QStringLiteral("h:mm AP"));
}

bool systemUses24HourClock(const std::function<QString(const QString&)>& env) {
#ifdef Q_OS_WIN
  Q_UNUSED(env);
  // Windows' system locale carries the user's own clock choice.
  return !QLocale::system().timeFormat(QLocale::ShortFormat).contains(QLatin1String("ap"), Qt::CaseInsensitive);
#else
  QString name;
  for (const char* var : {"LC_ALL", "LC_TIME", "LANG"}) {
    name = env(QString::fromLatin1(var));
    if (!name.isEmpty()) break;
  }
  name = name.section(QLatin1Char('.'), 0, 0).section(QLatin1Char('@'), 0, 0);
  if (name.isEmpty() || name == QLatin1String("C") || name == QLatin1String("POSIX")) return false;
  const QLocale locale(name);
  if (locale.language() == QLocale::C) return false;
  return !locale.timeFormat(QLocale::ShortFormat).contains(QLatin1String("ap"), Qt::CaseInsensitive);
#endif
}

}  // namespace khv

namespace khv {

bool processUses24HourClock() {
  static const bool use24 = systemUses24HourClock([](const QString& name) {
    return qEnvironmentVariable(name.toLocal8Bit().constData());
  });
  return use24;
}

}  // namespace khv
