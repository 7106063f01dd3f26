/*
 * Names the pipe after the current user's SID text and checks a peer by asking the pipe for the
 * other end's process id, then comparing that process's user SID with ours.
 */
#include "os/instance_link_place.h"
#include "os/win_security.h"

namespace khv::os {

QString instanceLinkPath() {
  const QString sid = win::currentUserSidText();
  return sid.isEmpty() ? QString() : QStringLiteral("org.keelhaven.Keelhaven-") + sid;
}

bool instanceLinkPlaceIsPrivate(const QString&) { return true; }

bool linkPeerIsUs(qintptr descriptor, bool peerIsServer) {
  HANDLE pipe = reinterpret_cast<HANDLE>(descriptor);
  ULONG pid = 0;
  const BOOL known = peerIsServer ? GetNamedPipeServerProcessId(pipe, &pid) : GetNamedPipeClientProcessId(pipe, &pid);
  // A failed query or a process id of zero refuses the peer.
  if (!known || pid == 0) return false;
  const auto theirs = win::processUserSid(pid);
  const auto ours = win::currentUserSid();
  // An empty SID of ours matches nothing.
  return !ours.empty() && theirs == ours;
}

}  // namespace khv::os
