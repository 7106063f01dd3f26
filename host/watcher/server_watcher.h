// The server watcher: copies of the game's UDP traffic on ports 30000-32000 tell which game
// server it talks to; the endpoint, city key and region go to MonitorState.
#pragma once

#include <cstdint>

namespace khv {

inline constexpr std::int64_t kServerStaleNs = 20'000'000'000;
// While the game is not running, the watcher looks for it this often: a walk over every
// process, so not more often than the game could need (it takes far longer than this from
// its start to a game server).
inline constexpr std::int64_t kGameLookNs = 5'000'000'000;

// Body of the watcher thread.
void watcherLoop();

}  // namespace khv
