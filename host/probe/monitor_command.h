// keelhaven-probe monitor: the host's packet threads without the window.
#pragma once

#include <span>

namespace khv::probe {

using Args = std::span<char* const>;

// The snapshot as one JSON line on standard output.
void printSnapshotLine();

// monitor [--city NAME] [--policy POLICY] [--seconds N] [--library FILE] [--db FILE]: starts
// the monitor with that city and policy, prints a snapshot line every 2 seconds (and one at
// the end), then stops it. Without --seconds it runs until SIGINT or SIGTERM. --library and
// --db put the given files in place of the carried ones.
int monitor(Args args);

}  // namespace khv::probe
