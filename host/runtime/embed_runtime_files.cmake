# khv_embed_runtime_files(<target> [LIBRARY <file or target>] [DRIVER <file>] [DATABASE <file>])
# Carries the runtime files inside <target> (Linux: an assembler .incbin in a generated
# source) with each file's SHA-256 digest taken at build time.
function(khv_embed_runtime_files target)
  if(WIN32)
    return()  # Windows carries them as RCDATA resources: host/windows/windows_resources.cmake
  endif()
  cmake_parse_arguments(E "" "LIBRARY;DRIVER;DATABASE" "" ${ARGN})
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
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} "-DFILES=${files_arg}" -P ${generator}
    DEPENDS ${depends} ${generator}
    COMMENT "Embedding runtime files in ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
  target_link_libraries(${target} PRIVATE khv_os_core)
endfunction()
