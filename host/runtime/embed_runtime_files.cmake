# khv_embed_runtime_files(<target> [LIBRARY <file or target>] [DRIVER <file>] [DATABASE <file>]
#                         [INSTALLED_DATABASE <file> [BUILD_TREE_DATABASE]])
# Carries the runtime files inside <target> (Linux: an assembler .incbin in a generated
# source) with each file's SHA-256 digest taken at build time.
# INSTALLED_DATABASE carries only the database's size and digest: the program reads the one
# copy the package installs in KHV_DATA_DIR (root's), and with BUILD_TREE_DATABASE, when
# that is missing, <file> where the build has it (as the program's own user's or root's).
set(KHV_DATA_DIR /usr/share/keelhaven CACHE PATH "Where the package installs the geolocation database")
function(khv_embed_runtime_files target)
  if(WIN32)
    return()  # Windows carries them as RCDATA resources: host/windows/windows_resources.cmake
  endif()
  cmake_parse_arguments(E "BUILD_TREE_DATABASE" "LIBRARY;DRIVER;DATABASE;INSTALLED_DATABASE" "" ${ARGN})
  set(places)
  if(E_INSTALLED_DATABASE)
    set(E_DATABASE ${E_INSTALLED_DATABASE})
    set(places "${KHV_DATA_DIR}/GeoLite2-City.mmdb=root")
    if(E_BUILD_TREE_DATABASE)
      list(APPEND places "${E_INSTALLED_DATABASE}=user")
    endif()
  endif()
  set(generator ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/embed_generate.cmake)
  set(files)
  set(depends)
  foreach(pair "201;${E_LIBRARY}" "202;${E_DRIVER}" "203;${E_DATABASE}")
    list(GET pair 0 id)
    list(GET pair 1 what)
    if(what STREQUAL "")
      continue()
    endif()
    if(TARGET ${what})
      list(APPEND files "${id}=$<TARGET_FILE:${what}>")
      list(APPEND depends ${what} $<TARGET_FILE:${what}>)
    else()
      list(APPEND files "${id}=${what}")
      list(APPEND depends ${what})
    endif()
  endforeach()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_runtime_files.cpp)
  string(REPLACE ";" "|" files_arg "${files}")
  string(REPLACE ";" "|" places_arg "${places}")
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} "-DFILES=${files_arg}" "-DINSTALLED_203=${places_arg}" -P ${generator}
    DEPENDS ${depends} ${generator}
    COMMENT "Embedding runtime files in ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
  target_link_libraries(${target} PRIVATE khv_os_core)
endfunction()
