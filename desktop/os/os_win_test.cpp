// The Windows services of os/ under wine: private files and folders by their access lists,
// and the instance pipe between two copies.
#include "invites/invite_link.h"
#include "os/instance_link_place.h"
#include "os/private_files.h"
#include "os/win_security.h"
#include "state/session_handoff.h"

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace khv {
namespace {

// A file or folder made with the access list `sddl`, as another program could have made it.
bool makeWithAcl(const QString& path, const wchar_t* sddl, bool folder) {
  // The SDDL text becomes a self-relative descriptor, which the LocalFree below releases whether
  // or not the creation succeeds.
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr)) return false;
  SECURITY_ATTRIBUTES sa{sizeof(sa), sd, FALSE};
  bool ok;
  if (folder) {
    ok = CreateDirectoryW(os::win::widePath(path).c_str(), &sa);
  } else {
    // CREATE_NEW fails when the path already exists, so the access list lands only on a freshly
    // made file; two bytes are written so the file is not empty.
    HANDLE h = CreateFileW(os::win::widePath(path).c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, 0, nullptr);
    ok = h != INVALID_HANDLE_VALUE;
    DWORD put = 0;
    if (ok) WriteFile(h, "{}", 2, &put, nullptr), CloseHandle(h);
  }
  LocalFree(sd);
  return ok;
}

// Every allowed entry of the object's list names this user, or the system's own accounts.
bool onlyUsAllowed(const QString& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring wide = os::win::widePath(path);
  if (GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                            nullptr, &sd) != ERROR_SUCCESS || !dacl)
    return false;
  const auto ours = os::win::currentUserSid();
  // An empty list counts as a failure, so the check never passes on no entries at all.
  bool ok = dacl->AceCount > 0;
  for (DWORD i = 0; ok && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    GetAce(dacl, i, &ace);
    // Deny entries and other types are skipped; only allowed entries can widen access.
    if (static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    // Each allowed entry must name this user, LocalSystem or built-in Administrators; the first
    // other SID ends the loop with false.
    ok = EqualSid(sid, static_cast<PSID>(const_cast<unsigned char*>(ours.data()))) ||
         IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
  }
  LocalFree(sd);
  return ok;
}

// Writes twice to one path in a new private folder, then checks the replacement, the access list
// and the size limit ("second" is 6 bytes, above the 3 asked for). It also checks that no
// temporary file is left beside the file.
TEST(PrivateFilesWin, WrittenForUsAloneAndReadBack) {
  QTemporaryDir dir;
  const QString folder = dir.path() + QStringLiteral("/Keelhaven");
  ASSERT_TRUE(os::ensurePrivateFolder(folder));
  const QString file = folder + QStringLiteral("/session.json");
  ASSERT_TRUE(os::writePrivateFile(file, "first"));
  ASSERT_TRUE(os::writePrivateFile(file, "second"));  // replaces
  EXPECT_TRUE(onlyUsAllowed(file));
  EXPECT_EQ(os::readPrivateFile(file, 1024).value_or("none"), QByteArray("second"));
  EXPECT_FALSE(os::readPrivateFile(file, 3).has_value()) << "larger than asked for";
  EXPECT_EQ(QDir(folder).entryList(QDir::Files).size(), 1) << "no temporary file left behind";
}

// Stages what another program could leave: a file and an inheriting folder that give Everyone (WD)
// full access, both of which must be refused, and a missing file that must read as none.
TEST(PrivateFilesWin, RefusesWhatOthersMayReadOrEnter) {
  QTemporaryDir dir;
  // Everyone may read the file; Everyone may enter the folder.
  const QString open = dir.path() + QStringLiteral("/open.json");
  ASSERT_TRUE(makeWithAcl(open, L"D:P(A;;FA;;;WD)", false));
  EXPECT_FALSE(os::readPrivateFile(open, 1024).has_value());
  const QString shared = dir.path() + QStringLiteral("/shared");
  ASSERT_TRUE(makeWithAcl(shared, L"D:P(A;OICI;FA;;;WD)", true));
  EXPECT_FALSE(os::ensurePrivateFolder(shared));
  EXPECT_FALSE(os::readPrivateFile(dir.path() + QStringLiteral("/missing.json"), 1024).has_value());
  // A link where the file should be is not followed.
  const QString link = dir.path() + QStringLiteral("/link.json");
  const QString real = dir.path() + QStringLiteral("/real.json");
  ASSERT_TRUE(os::writePrivateFile(real, "real"));
  // Wine follows links even when asked not to; there the case cannot be staged.
  if (CreateSymbolicLinkW(os::win::widePath(link).c_str(), os::win::widePath(real).c_str(), 0) &&
      (GetFileAttributesW(os::win::widePath(link).c_str()) & FILE_ATTRIBUTE_REPARSE_POINT)) {
    EXPECT_FALSE(os::readPrivateFile(link, 1024).has_value());
    ASSERT_TRUE(os::writePrivateFile(link, "replaced"));
    EXPECT_EQ(os::readPrivateFile(real, 1024).value_or("none"), QByteArray("real")) << "written through the link";
  }
}

// LOCALAPPDATA is pointed at a temporary folder, so the handoff path resolves under it. The
// session is written and its access list checked, then taken back, which returns the token and
// removes the file.
TEST(SessionHandoffWin, RoundTripThroughLocalAppData) {
  QTemporaryDir dir;
  const QByteArray old = qgetenv("LOCALAPPDATA");
  qputenv("LOCALAPPDATA", QDir::toNativeSeparators(dir.path()).toLocal8Bit());
  const QString path = sessionHandoffPath();
  EXPECT_EQ(path, dir.path() + QStringLiteral("/Keelhaven/session.json"));
  HandedSession session;
  session.resumeToken = QStringLiteral("tok");
  ASSERT_TRUE(writeSessionHandoff(path, session, 1000));
  EXPECT_TRUE(onlyUsAllowed(path));
  const auto back = takeSessionHandoff(path, 2000);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->resumeToken, QStringLiteral("tok"));
  EXPECT_FALSE(QFileInfo::exists(path));
  qputenv("LOCALAPPDATA", old);
}

TEST(InstanceLinkWin, SecondLaunchHandsItsInviteOverThePipe) {
  // A name with a test suffix, so this test does not meet a pipe of the same name from a running
  // copy; a second listen on the name must fail.
  const QString name = os::instanceLinkPath() + QStringLiteral("-test");
  EXPECT_TRUE(os::instanceLinkPath().contains(QStringLiteral("S-1-"))) << "the pipe carries the user's SID";
  InstanceLink running(name);
  ASSERT_TRUE(running.listen());
  InstanceLink other(name);
  EXPECT_FALSE(other.listen()) << "one copy serves";
  QSignalSpy received(&running, &InstanceLink::inviteReceived);
  // The launch blocks on its answer, so it runs beside the serving copy's event loop.
  std::atomic<bool> handed{false};
  // handOff blocks until it is answered, so it runs on its own thread while received.wait runs the
  // event loop the serving copy answers from.
  std::thread launch([&] { handed = InstanceLink(name).handOff(Invite{QStringLiteral("K7Q2XD")}, 3000); });
  ASSERT_TRUE(received.wait(5000));
  launch.join();
  EXPECT_TRUE(handed);
  EXPECT_EQ(received.at(0).at(0).value<Invite>().code, QStringLiteral("K7Q2XD"));
  // The pipe's own list admits this user alone (Qt's UserAccessOption).
  const std::wstring pipe = L"\\\\.\\pipe\\" + name.toStdWString();
  // Opens the pipe for READ_CONTROL only, to read its list; when the open fails, the list check is
  // skipped rather than failed.
  HANDLE h = CreateFileW(pipe.c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd) ==
            ERROR_SUCCESS && dacl) {
      const auto ours = os::win::currentUserSid();
      // The same rule as onlyUsAllowed, but each foreign allowed entry is reported as a failure of
      // its own.
      for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        GetAce(dacl, i, &ace);
        if (static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
        EXPECT_TRUE(EqualSid(sid, static_cast<PSID>(const_cast<unsigned char*>(ours.data()))) ||
                    IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid));
      }
      LocalFree(sd);
    }
    CloseHandle(h);
  }
}

}  // namespace
}  // namespace khv
