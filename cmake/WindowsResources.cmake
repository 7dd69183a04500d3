# wemlo_windows_resources(<target> ICON <.ico> VERSION <x.y.z> COMPANY <text> DESCRIPTION <text>
#                         PRODUCT <text>)
# Adds the program's Windows resources to an executable of the Windows build: the icon group
# 32512 from the .ico file, the version block (language neutral, Unicode) and the manifest that
# asks for version 6 of the common controls. Does nothing in other builds.
set(WEMLO_RESOURCES_TEMPLATE "${CMAKE_CURRENT_LIST_DIR}/windows-resources.rc.in")
set(WEMLO_RESOURCES_MANIFEST "${CMAKE_CURRENT_LIST_DIR}/common-controls.manifest")

function(wemlo_windows_resources target)
  if(NOT WIN32)
    return()
  endif()
  cmake_parse_arguments(RES "" "ICON;VERSION;COMPANY;DESCRIPTION;PRODUCT" "" ${ARGN})
  if(NOT RES_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
    message(FATAL_ERROR "wemlo_windows_resources(${target}): VERSION must be x.y.z, not '${RES_VERSION}'")
  endif()
  set(RES_VERSION_COMMAS "${CMAKE_MATCH_1},${CMAKE_MATCH_2},${CMAKE_MATCH_3},0")
  get_filename_component(RES_ICON "${RES_ICON}" ABSOLUTE)
  set(RES_MANIFEST "${WEMLO_RESOURCES_MANIFEST}")
  set(rc "${CMAKE_CURRENT_BINARY_DIR}/${target}-resources.rc")
  configure_file("${WEMLO_RESOURCES_TEMPLATE}" "${rc}" @ONLY)
  target_sources(${target} PRIVATE "${rc}")
  set_source_files_properties("${rc}" PROPERTIES OBJECT_DEPENDS "${RES_ICON};${RES_MANIFEST}")
endfunction()
