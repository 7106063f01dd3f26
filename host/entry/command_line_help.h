#pragma once
// keelhaven --help and --version: answered before any window, display or UI module exists.
#include <optional>

namespace khv {

// The exit status when the arguments ask for help or the version (printed to standard
// output); nothing when the program should start. The value after --backend or --update-url
// is a URL for the UI module, never an option.
std::optional<int> answerHelpOrVersion(int argc, char** argv);

}  // namespace khv
