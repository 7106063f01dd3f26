// City keys: the canonical lower-case names that the router compares and the
// watcher reports. The empty key means no preference.
#pragma once

#include <string>

namespace khv::router {

std::string normalizeCityName(const std::string& name);

}  // namespace khv::router
