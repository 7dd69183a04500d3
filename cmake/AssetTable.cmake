# deskview_add_asset_table(<target> DIR <folder> FUNCTION <c++ name> [CSP])
#
# A static library <target> holding the embedded asset table of <folder>, reached through
# `const deskview::EmbeddedAssets& <c++ name>()`, declared in the generated header "<target>.h".
# CSP stores HTML pages in parsed-and-serialised form with per-page inline-script hashes, for a
# program served under a content security policy. The table is rebuilt when a file of the folder
# changes, is added or is removed (the tool writes a depfile that lists the folders too).
function(deskview_add_asset_table target)
  cmake_parse_arguments(A "CSP" "DIR;FUNCTION" "" ${ARGN})
  if(NOT A_DIR OR NOT A_FUNCTION)
    message(FATAL_ERROR "deskview_add_asset_table(${target}): DIR and FUNCTION are required")
  endif()
  get_filename_component(dir "${A_DIR}" ABSOLUTE)
  if(NOT IS_DIRECTORY "${dir}")
    message(STATUS "Asset table ${target}: ${dir} does not exist, skipped")
    return()
  endif()
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}-gen")
  set(cpp "${out}/${target}.cpp")
  set(header "${out}/${target}.h")
  set(blob "${out}/${target}.bin")
  set(depfile "${out}/${target}.d")
  set(csp_flag)
  if(A_CSP)
    set(csp_flag --csp)
  endif()
  add_custom_command(
    OUTPUT "${cpp}" "${header}" "${blob}"
    COMMAND ${DESKVIEW_ASSET_PACK} --dir "${dir}" --function "${A_FUNCTION}" --cpp "${cpp}" --header "${header}"
            --blob "${blob}" --depfile "${depfile}" ${csp_flag}
    DEPENDS ${DESKVIEW_ASSET_PACK_DEPENDS}
    DEPFILE "${depfile}"
    COMMENT "Packing ${dir} into ${target}"
    VERBATIM)
  # The compiler does not see through .incbin: the object must follow the blob.
  set_source_files_properties("${cpp}" PROPERTIES OBJECT_DEPENDS "${blob}")
  add_library(${target} STATIC "${cpp}" "${header}")
  target_include_directories(${target} PUBLIC "${out}")
  target_link_libraries(${target} PUBLIC deskview_assets)
endfunction()

