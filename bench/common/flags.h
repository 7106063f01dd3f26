#pragma once
// A benchmark's command line: flags that each take one value.
#include <functional>
#include <map>
#include <string>

namespace khv::bench {

using FlagReader = std::function<void(const std::string& value)>;

// Hands the value of each "--flag VALUE" to the flag's reader, in order. An unknown flag, or
// one without its value, is named on standard error with the usage: false (the benchmark
// then ends with status 2).
bool readFlags(int argc, char** argv, const std::map<std::string, FlagReader>& flags, const std::string& usage);

}  // namespace khv::bench
