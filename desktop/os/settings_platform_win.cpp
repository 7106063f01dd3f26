/*
 * Reports the Windows platform to the settings store.
 */
#include "settings/settings_store.h"

namespace khv {

SettingsPlatform currentSettingsPlatform() { return SettingsPlatform::Windows; }

}  // namespace khv
