/*
 * Answers the help and version flags before anything else runs. answerHelpOrVersion walks the
 * arguments in order and stops at the first help or version flag, printing the text to standard
 * output and giving 0 as the exit status. When neither flag appears it gives nothing, so the
 * caller goes on with a normal start.
 */
#include "host/entry/command_line_help.h"

#include <cstdio>
#include <cstring>

namespace khv {

namespace {

// The UI module reads these flags (desktop/state/command_line); the manual page lists them
// too, so keep both in step.
constexpr const char* kHelp =
    "usage: keelhaven [--backend URL] [--update-url URL] [--join CODE | keelhaven://join/CODE]\n"
    "\n"
    "The Keelhaven desktop program for Sea of Thieves crews: meet in a lobby, see each\n"
    "member's readiness, game status and server city, and set sail at one instant.\n"
    "\n"
    "Options (also --flag=URL; the last one given wins):\n"
    "  --backend URL      the coordination server (ws:// or wss://) for this run only,\n"
    "                     instead of the one saved in the settings\n"
    "  --update-url URL   the update manifest URL for this run only, instead of the saved one\n"
    "  --join CODE        open the start page with this lobby code and join at once when a\n"
    "                     name is saved (so does a keelhaven://join/CODE link); a running\n"
    "                     Keelhaven takes the code over and this launch exits 0\n"
    "  -h, --help         print this help and exit\n"
    "  --version          print the version and exit\n"
    "\n"
    "The UI module is loaded from data/ beside the executable. The activity log also goes to\n"
    "standard error. Exit status 0 after the window closes (or SIGINT/SIGTERM), 1 when the\n"
    "window or the UI module cannot be created.\n";

}  // namespace

// The first of --help, -h or --version decides the result; anything after it is never looked at.
std::optional<int> answerHelpOrVersion(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--backend") == 0 || std::strcmp(arg, "--update-url") == 0 ||
        std::strcmp(arg, "--join") == 0) {
      // The value after each of these options is stepped over, so "--join --help" takes "--help"
      // as the code and prints nothing. The "--backend=URL" form needs no skip because the whole
      // argument matches no flag here.
      ++i;  // its URL or code
    } else if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      std::fputs(kHelp, stdout);
      return 0;
    } else if (std::strcmp(arg, "--version") == 0) {
      std::printf("keelhaven %s\n", KHV_APP_VERSION);
      return 0;
    }
  }
  // No flag was found, so the caller goes on with its normal start.
  return std::nullopt;
}

}  // namespace khv
