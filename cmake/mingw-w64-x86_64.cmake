# Cross build for 64-bit Windows with Debian's mingw-w64 (POSIX threads variant, so
# std::thread and std::mutex work). Tests run under wine64.
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# Libraries built for this target (scripts/windows-deps) are looked up in KHV_WIN_DEPS
# (environment), else build-win/deps of this checkout. Qt for Windows (scripts/windows-qt)
# is used when KHV_WIN_QT (environment) names its prefix; its tools are Debian's host Qt.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KHV_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KHV_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KHV_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${KHV_MINGW}-windres)

if(DEFINED ENV{KHV_WIN_DEPS})
  set(KHV_WIN_DEPS "$ENV{KHV_WIN_DEPS}")
else()
  get_filename_component(KHV_WIN_DEPS "${CMAKE_CURRENT_LIST_DIR}/../build-win/deps" ABSOLUTE)
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${KHV_MINGW} ${KHV_WIN_DEPS})
if(DEFINED ENV{KHV_WIN_QT} AND NOT "$ENV{KHV_WIN_QT}" STREQUAL "")
  # As Qt's own qt.toolchain.cmake: the prefix as a root, its lib/cmake as a prefix path.
  list(PREPEND CMAKE_FIND_ROOT_PATH "$ENV{KHV_WIN_QT}")
  list(PREPEND CMAKE_PREFIX_PATH "$ENV{KHV_WIN_QT}/lib/cmake")
  list(PREPEND CMAKE_MODULE_PATH "$ENV{KHV_WIN_QT}/lib/cmake/Qt6/platforms")
  set(QT_HOST_PATH /usr)
  set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained file per program: no libstdc++, libgcc or winpthread DLLs beside it.
# With Qt, whose DLLs use those runtime DLLs, every program shares them instead: one C++
# runtime per process.
if(NOT DEFINED ENV{KHV_WIN_QT} OR "$ENV{KHV_WIN_QT}" STREQUAL "")
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
  set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
  set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
endif()

# Test programs run under wine; listing their cases is left to test time so that the build
# starts no Windows program.
# They use the build's own wine prefix (scripts/windows-ci makes it), never the user's ~/.wine.
find_program(KHV_WINE64 NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(KHV_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix
      WINEDEBUG=-all ${KHV_WINE64})
endif()
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
