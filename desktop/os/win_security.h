#pragma once
// The few Windows security steps the private files and the instance pipe share: who this
// process runs as, a descriptor that admits that user alone, and whether a handle's owner
// and access list keep everyone else out.
#include <QString>

#include <windows.h>

#include <memory>
#include <vector>

namespace khv::os::win {

// The token user's SID of this process, as bytes; empty when it cannot be read.
std::vector<unsigned char> currentUserSid();
// The token user's SID of another process; empty when it cannot be read.
std::vector<unsigned char> processUserSid(DWORD processId);
// "S-1-5-21-..." for the current user; empty when it cannot be read.
QString currentUserSidText();

// A protected descriptor that grants full access to the current user only (and, for a
// folder, to SYSTEM and Administrators, inherited by what is made inside it).
struct OwnDescriptor {
  SECURITY_ATTRIBUTES attributes{};
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  OwnDescriptor(const OwnDescriptor&) = delete;
  OwnDescriptor& operator=(const OwnDescriptor&) = delete;
  OwnDescriptor() = default;
  ~OwnDescriptor();
};
std::unique_ptr<OwnDescriptor> ownDescriptor(bool folder);

// Owned by the current user (or, for a folder an elevated copy made, by Administrators),
// and granting nothing to anyone but that user, SYSTEM and Administrators.
bool handleIsOurs(HANDLE handle, bool folder);

// A path as the wide, backslashed string Win32 takes.
std::wstring widePath(const QString& path);

}  // namespace khv::os::win
