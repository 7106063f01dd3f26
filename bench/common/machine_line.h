#pragma once
// The line a benchmark without Qt starts with: the processor, its threads, the kernel and the
// load at the start, so figures from different machines are not compared unawares.

namespace khv::bench {

void printMachineLine();

}  // namespace khv::bench
