// Start and stop of the three packet threads: server watcher, router, re-injection.
#pragma once

namespace khv {

// True when the monitor runs (already, or now); false when the runtime files are not in
// place, or a thread could not be created (the reason in last_error).
bool startMonitor();
// Wakes the threads' pending receives and joins all three.
void stopMonitor();

// Hands startMonitor/stopMonitor to the bridge's monitor seam.
void installMonitor();

}  // namespace khv
