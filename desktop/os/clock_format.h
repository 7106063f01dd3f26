#pragma once
// Whether the system asks for a 24-hour clock. Windows: the user's own choice in the system
// locale. Linux has no single switch for it, so we follow the time locale (LC_ALL, else
// LC_TIME, else LANG, through `env`): a named locale whose short time format has no AM/PM
// marker asks for 24 hours; C, POSIX or none keeps US 12-hour.
#include <QString>

#include <functional>

namespace khv {

bool systemUses24HourClock(const std::function<QString(const QString&)>& env);

}  // namespace khv
