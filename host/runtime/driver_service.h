// Removes a packet-driver service that would start another program's driver instead of the
// one in our runtime folder. Windows only in effect: elsewhere there is no service tool and
// the check finds nothing.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace khv {

void checkDriverService();
// The service's binary path as the tool prints it (trimmed), or nothing.
std::optional<std::string> queryDriverServicePath();
// The BINARY_PATH_NAME value in the tool's "qc" output (trimmed), or nothing.
std::optional<std::string> parseServicePath(const std::string& tool_output);
// Drops a leading "\??\", turns "/" into "\" and lower-cases ASCII letters.
std::string normalizeServicePath(const std::string& path);
// True when a normalized path lies below `folder` (normalized too), compared by whole
// components: "c:\x\runtime2\a.sys" is not below "c:\x\runtime".
bool isInsideFolder(const std::string& path, const std::string& folder);
// Lines split at line feeds; carriage returns dropped; a last empty line is not kept.
std::vector<std::string> splitLines(const std::string& text);

inline constexpr const char* kDriverServiceName = "WinDivert";

}  // namespace khv
