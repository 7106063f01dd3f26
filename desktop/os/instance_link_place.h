#pragma once
// Where the running copy takes invites from later launches, and who may talk to it.
#include <QString>
#include <QtGlobal>

namespace khv::os {

// Linux: instance.sock in the private folder. Windows: a named pipe whose name carries the
// user's SID; the pipe's access list admits that user alone. Empty when there is none.
QString instanceLinkPath();

// Whether the link's place is ours alone (Linux: the socket's folder, created if missing;
// Windows: always, the pipe's own access list keeps others out).
bool instanceLinkPlaceIsPrivate(const QString& path);

// Whether the other end of a connected link runs as this user: the launch that connected
// (`peerIsServer` false), or the copy that serves (true), so a stranger's squatted pipe
// never gets an invite either.
bool linkPeerIsUs(qintptr descriptor, bool peerIsServer);

}  // namespace khv::os
