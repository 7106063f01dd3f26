# Windows: the installer start as a Qt-free library, so the cross build (no Qt) tests it under
# wine; the UI module links it.
if(WIN32 AND NOT TARGET khv_installer_start)
  include(${PROJECT_SOURCE_DIR}/host/runtime/sha256.cmake)
  add_library(khv_installer_start STATIC ${CMAKE_CURRENT_LIST_DIR}/installer_start_win.cpp
              ${CMAKE_CURRENT_LIST_DIR}/installer_start.h)
  target_include_directories(khv_installer_start PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
  target_link_libraries(khv_installer_start PUBLIC khv_sha256)
  add_executable(installer_start_test ${CMAKE_CURRENT_LIST_DIR}/installer_start_test.cpp)
  target_link_libraries(installer_start_test PRIVATE khv_installer_start GTest::gtest)
  add_test(NAME desktop.updates.installer_start COMMAND installer_start_test)
endif()
