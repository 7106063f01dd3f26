# Seam services of the packet path (runtime files, packet threads), added to the seam's targets.
if(NOT WIN32)
  target_sources(khv_os_core PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/dynamic_library_linux.cpp
    ${CMAKE_CURRENT_LIST_DIR}/environment_linux.cpp
    ${CMAKE_CURRENT_LIST_DIR}/child_process_linux.cpp
    ${CMAKE_CURRENT_LIST_DIR}/embedded_resources_linux.cpp)
  target_link_libraries(khv_os_core PUBLIC ${CMAKE_DL_LIBS})
else()
  target_sources(khv_os_core PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/dynamic_library_win.cpp
    ${CMAKE_CURRENT_LIST_DIR}/environment_win.cpp
    ${CMAKE_CURRENT_LIST_DIR}/child_process_win.cpp
    ${CMAKE_CURRENT_LIST_DIR}/embedded_resources_win.cpp)
  # The program-data folder (shell32) and the memory it comes in (ole32).
  target_link_libraries(khv_os_core PUBLIC shell32 ole32)
endif()
target_sources(khv_os_fake PRIVATE ${CMAKE_CURRENT_LIST_DIR}/fake_packet_os.cpp)
