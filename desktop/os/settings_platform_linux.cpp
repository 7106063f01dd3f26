/*
 * Reports the Linux platform to the settings store.
 */
#include "settings/settings_store.h"

namespace khv {

SettingsPlatform currentSettingsPlatform() { return SettingsPlatform::Linux; }

}  // namespace khv
