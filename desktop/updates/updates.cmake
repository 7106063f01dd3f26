# The updater's Qt-free pieces: the platform crypto it checks signatures with, the Windows
# installer start, and keelhaven-sign, the release tool that signs manifests (not packaged).
include(${PROJECT_SOURCE_DIR}/host/runtime/sha256.cmake)

target_sources(khv_desktop_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/release_keys.h)
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/installer_start.cmake)
  target_link_libraries(khv_desktop_core PRIVATE khv_installer_start)
endif()
target_link_libraries(khv_desktop_core PUBLIC khv_sha256)

if(NOT WIN32)
  add_executable(keelhaven-sign ${CMAKE_CURRENT_LIST_DIR}/keelhaven_sign.cpp)
  target_include_directories(keelhaven-sign PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
  target_link_libraries(keelhaven-sign PRIVATE khv_sha256 nlohmann_json::nlohmann_json)
  add_dependencies(khv_desktop_test keelhaven-sign)
  target_compile_definitions(khv_desktop_test PRIVATE KHV_SIGN_BIN="$<TARGET_FILE:keelhaven-sign>")
endif()
