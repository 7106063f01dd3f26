// What an elevated process may trust on Windows: objects that only Administrators and
// SYSTEM can change, so no process of the user without elevation could have swapped them.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

namespace khv::runtime::win {

// Owner Administrators; full access for SYSTEM and Administrators, and nothing for anyone
// else (a folder passes that on to what is made inside it).
struct AdminOnlyDescriptor {
  SECURITY_ATTRIBUTES attributes{};
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  AdminOnlyDescriptor() = default;
  AdminOnlyDescriptor(const AdminOnlyDescriptor&) = delete;
  AdminOnlyDescriptor& operator=(const AdminOnlyDescriptor&) = delete;
  ~AdminOnlyDescriptor();
};
std::unique_ptr<AdminOnlyDescriptor> adminOnlyDescriptor(bool folder);

// "" when the object behind `handle` is owned by Administrators, SYSTEM or TrustedInstaller
// and grants no right to change it to anyone else; else why not ("owned by another user",
// "writable by others").
std::string adminOnlyProblem(HANDLE handle);

}  // namespace khv::runtime::win
