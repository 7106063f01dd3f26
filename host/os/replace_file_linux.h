#pragma once
// Writing a file whole without following links: the bytes go to a new file of this process's
// own beside the target, which is then renamed over it. A link planted under the target's
// name is replaced, never written through; a reader sees the old file or the new one.
#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace khv::os {

enum class Replaced { Done, CannotCreate, CannotWrite };

// The target's folder must exist; the new file gets `mode` (less the umask).
Replaced replaceFile(const std::filesystem::path& target, std::string_view bytes, mode_t mode);

}  // namespace khv::os
