# khv_sha256: SHA-256 and ECDSA P-256 checks over the platform's crypto, Qt-free and without
# any other host code, so the UI module's updater uses the same library as the host core.
if(NOT TARGET khv_sha256)
  add_library(khv_sha256 STATIC ${CMAKE_CURRENT_LIST_DIR}/sha256.cpp ${CMAKE_CURRENT_LIST_DIR}/sha256.h)
  target_include_directories(khv_sha256 PUBLIC ${PROJECT_SOURCE_DIR})
  if(WIN32)
    target_sources(khv_sha256 PRIVATE ${CMAKE_CURRENT_LIST_DIR}/sha256_win.cpp)
    target_link_libraries(khv_sha256 PUBLIC bcrypt)
  else()
    find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
    target_sources(khv_sha256 PRIVATE ${CMAKE_CURRENT_LIST_DIR}/sha256_openssl.cpp)
    target_link_libraries(khv_sha256 PUBLIC OpenSSL::Crypto)
  endif()
endif()
