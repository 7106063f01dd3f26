#include "host/runtime/admin_only_win.h"

#include <aclapi.h>
#include <sddl.h>

namespace khv::runtime::win {
namespace {

bool trustedSid(PSID sid) {
  if (!sid || !IsValidSid(sid)) return false;
  if (IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || IsWellKnownSid(sid, WinLocalSystemSid)) return true;
  // NT SERVICE\TrustedInstaller owns much of the system's own folders.
  PSID installer = nullptr;
  bool same = false;
  if (ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", &installer)) {
    same = EqualSid(sid, installer);
    LocalFree(installer);
  }
  return same;
}

// Rights that let their holder change what the object is.
constexpr ACCESS_MASK kChangeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                                      FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                                      WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// Wine keeps no Windows owner: every file of this Unix user reads as owned by the token
// user, others' as anonymous, and Unix write bits for others as Everyone's rights. There the
// token user as owner is what a file the program made looks like; on Windows it is refused,
// as its owner could rewrite the access list from any unelevated process.
bool ownedByUsUnderWine(PSID owner) {
  static const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  if (!wine || !owner) return false;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  unsigned char buffer[256];
  DWORD size = 0;
  const bool ok = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) &&
                  EqualSid(owner, reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
  CloseHandle(token);
  return ok;
}

}  // namespace

AdminOnlyDescriptor::~AdminOnlyDescriptor() {
  if (descriptor) LocalFree(descriptor);
}

std::unique_ptr<AdminOnlyDescriptor> adminOnlyDescriptor(bool folder) {
  const wchar_t* sddl = folder ? L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)" : L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)";
  auto out = std::make_unique<AdminOnlyDescriptor>();
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &out->descriptor, nullptr))
    return nullptr;
  out->attributes.nLength = sizeof(out->attributes);
  out->attributes.lpSecurityDescriptor = out->descriptor;
  return out;
}

std::string adminOnlyProblem(HANDLE handle) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                      nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
    return "cannot read its access list";
  std::string problem;
  const bool oursUnderWine = ownedByUsUnderWine(owner);
  if (!trustedSid(owner) && !oursUnderWine) problem = "owned by another user";
  // No list at all lets everyone do everything.
  else if (!dacl) problem = "writable by others";
  for (DWORD i = 0; problem.empty() && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return LocalFree(descriptor), "cannot read its access list";
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if ((allowed->Mask & kChangeRights) && !trustedSid(sid) && !(oursUnderWine && EqualSid(sid, owner)))
      problem = "writable by others";
  }
  LocalFree(descriptor);
  return problem;
}

}  // namespace khv::runtime::win
