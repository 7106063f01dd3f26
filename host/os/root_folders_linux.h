#pragma once
// A root process's folders on Linux. `sudo -E` and its kin keep a user's HOME, XDG folders
// and search paths: root would then read that user's settings and QML cache, load plugins
// from there and leave root-owned files behind. Before anything reads them, every such
// variable is made root's own.
#include <string>

namespace khv::os {

// Whether only root can change what `path` names, or what root would create there: each
// folder from "/" down (links resolved) belongs to root and nobody else may write it, a
// sticky folder excepted on the way (its entries of root's stay root's). The path must be
// absolute; its end need not exist yet, but then its deepest existing folder must not be
// writable by others at all. `sticky_end`: a sticky folder at the end counts too (TMPDIR=/tmp).
bool onlyRootCanChange(const std::string& path, bool sticky_end = false);

// With effective uid 0: HOME and the XDG base folders are kept only when onlyRootCanChange
// them, else they become root's from the password database; XDG_RUNTIME_DIR becomes
// /run/user/0 or goes; APPDATA, LOCALAPPDATA, TMPDIR and the search paths Qt, fontconfig and
// iptables read (plugins, QML imports, data and config folders, font and logging files,
// iptables extensions) keep only what root alone can change. A no-op for any other user.
void takeRootsOwnFolders();

}  // namespace khv::os
