/*
 * Windows security helpers built on the process token: the user's SID as bytes or as text, and a
 * descriptor that grants only that user, or for folders also SYSTEM and Administrators. There is
 * also a check that an open handle's owner and allowed entries are ours. ownDescriptor hands its
 * descriptor out inside OwnDescriptor, whose destructor frees it.
 */
#include "os/win_security.h"

#include <QDir>

#include <aclapi.h>
#include <sddl.h>

namespace khv::os::win {
namespace {

std::vector<unsigned char> tokenUserSid(HANDLE token) {
  DWORD size = 0;
  // The first call, with no buffer, only reports the size needed; zero means the query failed.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<unsigned char> buffer(size);
  if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  if (!IsValidSid(sid)) return {};
  const auto* bytes = static_cast<const unsigned char*>(sid);
  // The SID points into the token buffer, which is freed on return, so its bytes are copied out.
  return std::vector<unsigned char>(bytes, bytes + GetLengthSid(sid));
}

bool sameSid(PSID sid, const std::vector<unsigned char>& ours) {
  // An empty SID of ours never matches, so a failed lookup cannot make a comparison succeed.
  return sid && !ours.empty() && IsValidSid(sid) &&
         EqualSid(sid, const_cast<PSID>(static_cast<const void*>(ours.data())));
}

}  // namespace

OwnDescriptor::~OwnDescriptor() {
  if (descriptor) LocalFree(descriptor);
}

std::vector<unsigned char> currentUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  auto sid = tokenUserSid(token);
  CloseHandle(token);
  return sid;
}

std::vector<unsigned char> processUserSid(DWORD processId) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
  // Any failure along the way yields an empty SID, which never equals a non-empty one of ours.
  if (!process) return {};
  HANDLE token = nullptr;
  std::vector<unsigned char> sid;
  if (OpenProcessToken(process, TOKEN_QUERY, &token)) {
    sid = tokenUserSid(token);
    CloseHandle(token);
  }
  CloseHandle(process);
  return sid;
}

QString currentUserSidText() {
  auto sid = currentUserSid();
  if (sid.empty()) return {};
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(static_cast<PSID>(sid.data()), &text)) return {};
  const QString out = QString::fromWCharArray(text);
  LocalFree(text);
  return out;
}

std::unique_ptr<OwnDescriptor> ownDescriptor(bool folder) {
  const QString sid = currentUserSidText();
  if (sid.isEmpty()) return nullptr;
  // Folder entries carry OICI, so files and subfolders made inside inherit them; P protects the
  // list from entries inherited from the parent. A file gets one entry, for the user alone.
  const QString sddl = folder ? QStringLiteral("D:P(A;OICI;FA;;;%1)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)").arg(sid)
                              : QStringLiteral("D:P(A;;FA;;;%1)").arg(sid);
  auto out = std::make_unique<OwnDescriptor>();
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(reinterpret_cast<const wchar_t*>(sddl.utf16()),
                                                            SDDL_REVISION_1, &out->descriptor, nullptr))
    return nullptr;
  out->attributes.nLength = sizeof(out->attributes);
  out->attributes.lpSecurityDescriptor = out->descriptor;
  out->attributes.bInheritHandle = FALSE;
  return out;
}

bool handleIsOurs(HANDLE handle, bool folder) {
  const auto ours = currentUserSid();
  if (ours.empty()) return false;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                      nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
    return false;
  // The owner must be this user; a folder may also be owned by Administrators.
  bool ok = sameSid(owner, ours) || (folder && owner && IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
  // A missing list grants everyone everything.
  if (!dacl) ok = false;
  // Deny entries are skipped; each allowed entry must be ours, SYSTEM, Administrators or CREATOR
  // OWNER, and a failed GetAce refuses.
  for (DWORD i = 0; ok && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) { ok = false; break; }
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    ok = sameSid(sid, ours) || IsWellKnownSid(sid, WinLocalSystemSid) ||
         IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || IsWellKnownSid(sid, WinCreatorOwnerSid);
  }
  LocalFree(descriptor);
  return ok;
}

std::wstring widePath(const QString& path) { return QDir::toNativeSeparators(path).toStdWString(); }

}  // namespace khv::os::win
