#pragma once
// How an activity-log line reads: "[" + local time + "] " + text, the time in US English.
#include "os/clock_format.h"

#include <QString>
#include <QTime>

namespace khv {

// A log line's time of day in US English: "3:07 PM", or "15:07" on a 24-hour clock.
QString formatLogTime(const QTime& time, bool use24HourClock);

// Whether this process's environment asks for a 24-hour clock (os/clock_format.h), read once.
bool processUses24HourClock();

}  // namespace khv
