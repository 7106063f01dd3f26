#pragma once
// Support for driving the Windows build under wine64 from outside: wine itself, commands run
// to their end, and screenshots of a display. Shared by the end-to-end tests under wine.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "host/entry/e2e_support.h"

namespace khv::e2e {

inline std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

inline std::string wine64() {
  if (!env("KHV_WINE64").empty()) return env("KHV_WINE64");
  return std::filesystem::exists("/usr/bin/wine64") ? "/usr/bin/wine64" : "/usr/lib/wine/wine64";
}

// The environment of programs in `prefix` on `display`. wine 8's Direct3D draws only the clear
// colour, and its threaded render loop keeps the process after main; `dllOverrides` may also
// keep wine from making menu entries and file associations outside the prefix.
inline std::vector<std::string> wineEnvironment(const std::filesystem::path& prefix, const std::string& display,
                                                const std::string& dllOverrides = "mscoree,mshtml=") {
  return environmentWith({{"WINEPREFIX", prefix.string()},
                          {"WINEDEBUG", "-all"},
                          {"WINEDLLOVERRIDES", dllOverrides},
                          {"DISPLAY", display},
                          {"QSG_RHI_BACKEND", "opengl"},
                          {"QSG_RENDER_LOOP", "basic"},
                          {"XAUTHORITY", ""}});
}

// A run of a command to its end; its standard output (its standard error in folder/run.err).
inline std::string runToEnd(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                            const std::filesystem::path& folder, int* status = nullptr,
                            milliseconds timeout = milliseconds(60000)) {
  Child c;
  c.start(argv, environment, folder / "run.out", folder / "run.err");
  auto s = c.stop(0, timeout);
  if (status) *status = s ? *s : -1;
  return c.readStdout();
}

// Saves the display as a PNG when KHV_WINE_SHOTS names a folder.
inline void screenshot(const std::string& display, const std::string& name) {
  const std::string dir = env("KHV_WINE_SHOTS");
  if (dir.empty()) return;
  std::filesystem::create_directories(dir);
  const std::string out = (std::filesystem::path(dir) / (name + ".png")).string();
  const std::string cmd = "xwd -root -silent -display " + display + " | /usr/bin/convert xwd:- " + out;
  if (std::system(cmd.c_str()) == 0) std::printf("screenshot: %s\n", out.c_str());
}

}  // namespace khv::e2e
