# Windows executable resources: icon 101, the manifest, the version block from the project
# version, and the runtime files as RCDATA 201 (WinDivert64.dll), 202 (WinDivert64.sys) and
# 203 (GeoLite2-City.mmdb), compiled by the resource compiler of the toolchain (windres).
#
# khv_windows_resources(<target> [NAME <internal name>] [ORIGINAL_FILENAME <file>]
#                       [DESCRIPTION <text>] [CONSOLE] [UTF8_CODEPAGE] [RUNTIME_FILES]
#                       [DATABASE <file>] [RCDATA <id> <file> [<id> <file> ...]])
#   RUNTIME_FILES: 201 and 202 from KHV_WINDIVERT_DIR (none when it is empty, so extraction
#   then fails with its "not found" message), 203 from DATABASE or else KHV_GEOIP_DB.
#   UTF8_CODEPAGE: the process's ANSI code page is UTF-8 (command-line arguments as UTF-8).
include_guard(GLOBAL)

set(KHV_WINDIVERT_DIR "" CACHE PATH
  "Folder with the WinDivert 2.2 release files WinDivert64.dll and WinDivert64.sys to embed")

set(KHV_WINDOWS_RES_DIR ${CMAKE_CURRENT_LIST_DIR})
set(KHV_WINDOWS_ICON ${CMAKE_BINARY_DIR}/host/windows/keelhaven.ico)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${KHV_WINDOWS_RES_DIR}/make_icon.pl)
find_program(KHV_PERL perl REQUIRED)
execute_process(COMMAND ${KHV_PERL} ${KHV_WINDOWS_RES_DIR}/make_icon.pl ${KHV_WINDOWS_ICON}
  RESULT_VARIABLE khv_icon_status)
if(NOT khv_icon_status EQUAL 0)
  message(FATAL_ERROR "host/windows: writing the icon failed")
endif()

function(khv_windows_resources target)
  cmake_parse_arguments(R "CONSOLE;UTF8_CODEPAGE;RUNTIME_FILES"
    "NAME;ORIGINAL_FILENAME;DESCRIPTION;DATABASE" "RCDATA" ${ARGN})
  if(NOT R_NAME)
    set(R_NAME Keelhaven)
  endif()
  if(NOT R_ORIGINAL_FILENAME)
    set(R_ORIGINAL_FILENAME ${R_NAME}.exe)
  endif()
  if(NOT R_DESCRIPTION)
    set(R_DESCRIPTION ${R_NAME})
  endif()

  set(entries ${R_RCDATA})
  if(R_RUNTIME_FILES)
    if(NOT KHV_WINDIVERT_DIR STREQUAL "")
      foreach(pair "201;WinDivert64.dll" "202;WinDivert64.sys")
        list(GET pair 0 id)
        list(GET pair 1 file)
        if(NOT EXISTS ${KHV_WINDIVERT_DIR}/${file})
          message(FATAL_ERROR "KHV_WINDIVERT_DIR has no ${file}: ${KHV_WINDIVERT_DIR}")
        endif()
        list(APPEND entries ${id} ${KHV_WINDIVERT_DIR}/${file})
      endforeach()
    endif()
    # A DATABASE given may be a file the build writes; the default one must be there.
    if(R_DATABASE)
      list(APPEND entries 203 ${R_DATABASE})
    elseif(EXISTS ${KHV_GEOIP_DB})
      list(APPEND entries 203 ${KHV_GEOIP_DB})
    endif()
  endif()

  set(rcdata "")
  set(depends ${KHV_WINDOWS_ICON})
  list(LENGTH entries n)
  if(n GREATER 0)
    math(EXPR last "${n} - 1")
    foreach(i RANGE 0 ${last} 2)
      math(EXPR j "${i} + 1")
      list(GET entries ${i} id)
      list(GET entries ${j} file)
      string(APPEND rcdata "${id} RCDATA \"${file}\"\n")
      list(APPEND depends ${file})
    endforeach()
  endif()

  set(KHV_RES_TARGET ${target})
  set(KHV_RES_INTERNAL ${R_NAME})
  set(KHV_RES_ORIGINAL ${R_ORIGINAL_FILENAME})
  set(KHV_RES_DESCRIPTION ${R_DESCRIPTION})
  set(KHV_RES_FILETYPE VFT_APP)
  set(KHV_RES_ICON ${KHV_WINDOWS_ICON})
  set(KHV_RES_RCDATA "${rcdata}")
  set(KHV_RES_CODEPAGE "")
  if(R_UTF8_CODEPAGE)
    set(KHV_RES_CODEPAGE "\n      <activeCodePage xmlns=\"http://schemas.microsoft.com/SMI/2019/WindowsSettings\">UTF-8</activeCodePage>")
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources)
  set(KHV_RES_MANIFEST ${out}.manifest)
  configure_file(${KHV_WINDOWS_RES_DIR}/keelhaven.manifest.in ${out}.manifest @ONLY)
  configure_file(${KHV_WINDOWS_RES_DIR}/keelhaven.rc.in ${out}.rc @ONLY)
  list(APPEND depends ${out}.manifest)
  set_source_files_properties(${out}.rc PROPERTIES OBJECT_DEPENDS "${depends}")
  target_sources(${target} PRIVATE ${out}.rc)
  if(NOT R_CONSOLE)
    set_target_properties(${target} PROPERTIES WIN32_EXECUTABLE ON)
  endif()
endfunction()
