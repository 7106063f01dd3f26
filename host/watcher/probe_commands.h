// keelhaven-probe's packet-path commands. Each takes the command's own arguments, prints
// its answer and returns the exit status (2: wrong arguments).
#pragma once

#include <span>

namespace khv::probe {

using Args = std::span<char* const>;

int city(Args args);    // city NAME: the city key
int geo(Args args);     // geo ADDRESS [--db FILE]: JSON with "city", "region", "key", "local"
int packet(Args args);  // packet HEX [--inbound]: JSON with "ip" and "port"

}  // namespace khv::probe
