#include <QCoreApplication>

#include <gtest/gtest.h>

// The UI module lives on one Qt event loop; tests drive that loop themselves.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
