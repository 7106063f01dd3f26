/*
 * Puts the socket in the private folder and checks a connected peer through the kernel's
 * SO_PEERCRED credentials, matching its user id against this process's effective one; the peer's
 * role plays no part.
 */
#include "os/instance_link_place.h"
#include "os/private_files.h"

#include <QFileInfo>

#include <sys/socket.h>
#include <unistd.h>

namespace khv::os {

QString instanceLinkPath() {
  const QString folder = privateFolderPath();
  return folder.isEmpty() ? QString() : folder + QStringLiteral("/instance.sock");
}

bool instanceLinkPlaceIsPrivate(const QString& path) { return ensurePrivateFolder(QFileInfo(path).absolutePath()); }

bool linkPeerIsUs(qintptr descriptor, bool) {
  struct ucred cred {};
  socklen_t size = sizeof(cred);
  // A failed credential query counts as a stranger.
  if (::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return false;
  return cred.uid == ::geteuid();
}

}  // namespace khv::os
