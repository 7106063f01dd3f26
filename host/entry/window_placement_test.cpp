// Where the main window opens, as a table of screens and saved places.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "host/entry/window_placement.h"

namespace {

// Each row traces fitWindowRect. For example, a saved 1500,600 1100x700 on a 1920x1080 screen
// keeps its size and moves to x = 1919 + 1 - 1100 = 820 and y = 1079 + 1 - 700 = 380. A saved
// place at x 3000 misses the screen entirely and falls back to the default.
TEST(WindowPlacement, FitsTheScreenItOpensOn) {
  const QSize min1(1024, 640), min2(512, 320);
  struct Case {
    const char* name;
    std::optional<QRect> saved;
    QRect available;
    QSize minimum;
    QRect want;
  } cases[] = {
      {"default on a large screen", std::nullopt, {0, 0, 1920, 1080}, min1, {10, 10, 1280, 720}},
      {"default at scale 2 on 1920x1080", std::nullopt, {0, 0, 960, 540}, min2, {0, 0, 960, 540}},
      {"default below a top panel", std::nullopt, {0, 32, 1920, 1048}, min1, {10, 42, 1280, 720}},
      {"saved place kept", QRect(300, 200, 1100, 700), {0, 0, 1920, 1080}, min1, {300, 200, 1100, 700}},
      {"saved too large shrinks", QRect(0, 0, 2500, 1500), {0, 0, 1920, 1080}, min1, {0, 0, 1920, 1080}},
      {"saved past the right edge moves in", QRect(1500, 600, 1100, 700), {0, 0, 1920, 1080}, min1, {820, 380, 1100, 700}},
      {"saved on a screen that is gone", QRect(3000, 100, 1100, 700), {0, 0, 1920, 1080}, min1, {10, 10, 1280, 720}},
      {"second screen", QRect(2000, 100, 1100, 700), {1920, 0, 1920, 1080}, min1, {2000, 100, 1100, 700}},
      {"minimum wins over a tiny screen", std::nullopt, {0, 0, 800, 600}, min1, {0, 0, 1024, 640}},
  };
  // The case name is printed with a failure, so the broken row can be found in the output.
  for (const auto& c : cases) EXPECT_EQ(khv::fitWindowRect(c.saved, c.available, c.minimum), c.want) << c.name;
}

TEST(WindowPlacement, SavedAndLoadedBesideTheSettings) {
  QTemporaryDir dir;
  const QString path = dir.path() + QStringLiteral("/Keelhaven/window.json");
  // Before any save the file is absent. The save below must also create the Keelhaven folder
  // itself.
  EXPECT_EQ(khv::loadWindowRect(path), std::nullopt);
  ASSERT_TRUE(khv::saveWindowRect(path, QRect(5, 6, 1100, 700)));
  EXPECT_EQ(khv::loadWindowRect(path), QRect(5, 6, 1100, 700));
  // A damaged or absurd file gives the default place.
  for (const QByteArray& bad : {QByteArray("{"), QByteArray(R"({"x":1,"y":2,"width":"w","height":3})"),
                               QByteArray(R"({"x":1,"y":2,"width":5,"height":5})")}) {
    // The three bad contents are unparsable text, a width that is not a number, and a 5x5 size
    // below the 100-pixel floor. Each one is written over the last and must load as nothing.
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bad);
    f.close();
    EXPECT_EQ(khv::loadWindowRect(path), std::nullopt) << bad.toStdString();
  }
}

#ifndef _WIN32
// A link under the file's name (to a file of root's, or to nothing yet) is replaced by the
// saved place; what it pointed to is neither written nor made.
TEST(WindowPlacement, ALinkInItsPlaceIsReplacedNeverWrittenThrough) {
  QTemporaryDir dir;
  const QString path = dir.path() + QStringLiteral("/Keelhaven/window.json");
  // The folder must exist before a link can be made inside it.
  ASSERT_TRUE(QDir().mkpath(dir.path() + QStringLiteral("/Keelhaven")));
  const QString victim = dir.path() + QStringLiteral("/root-only"), missing = dir.path() + QStringLiteral("/missing");
  QFile file(victim);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("root's\n");
  file.close();
  // One target is an existing file; the other does not exist, and the save must not bring it into
  // being.
  for (const QString& target : {victim, missing}) {
    // Clears the regular file left by the previous round, so the link can take its name.
    QFile::remove(path);
    ASSERT_TRUE(QFile::link(target, path));
    ASSERT_TRUE(khv::saveWindowRect(path, QRect(5, 6, 1100, 700))) << target.toStdString();
    EXPECT_FALSE(QFileInfo(path).isSymLink()) << target.toStdString();
    EXPECT_EQ(khv::loadWindowRect(path), QRect(5, 6, 1100, 700));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "root's\n");
    file.close();
    EXPECT_FALSE(QFileInfo::exists(missing));
  }
  // Only window.json remains, so the replacement left no temporary file behind.
  EXPECT_EQ(QDir(dir.path() + QStringLiteral("/Keelhaven")).entryList(QDir::Files | QDir::Hidden),
            QStringList{QStringLiteral("window.json")}) << "nothing left beside it";
}
#endif

}  // namespace
