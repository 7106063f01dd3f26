#include <QCoreApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// The UI module lives on one Qt event loop; tests drive that loop themselves.
int main(int argc, char** argv) {
  // A runtime folder of this run's own: the instance socket and the seat handoff of the
  // states under test never meet the user's program or another test run.
  QTemporaryDir runtime;
  qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
