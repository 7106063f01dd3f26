#pragma once
// How an activity-log line reads: "[" + local time + "] " + text, the time in US English.
#include <QString>
#include <QTime>

#include <functional>

namespace khv {

// A log line's time of day in US English: "3:07 PM", or "15:07" on a 24-hour clock.
QString formatLogTime(const QTime& time, bool use24HourClock);

// Whether the system asks for a 24-hour clock. Linux has no single switch for it, so we
// follow the time locale (LC_ALL, else LC_TIME, else LANG): a named locale whose short
// time format has no AM/PM marker asks for 24 hours; C, POSIX or none keeps US 12-hour.
bool systemUses24HourClock(const std::function<QString(const QString&)>& env);
// The same for this process's environment, read once.
bool processUses24HourClock();

}  // namespace khv
