# The libraries of the Windows build, under the names the rest of the build links to. They come
# from the prefix that scripts/setup-windows builds from Debian's source packages; the header-only
# ones (JSON, Asio, fmt) are Debian's own headers, reached through a folder of links so that no
# other header of the build machine can stand in for a Windows one.
if(NOT EXISTS "${WEMLO_WINDOWS_DEPS}/.complete")
  message(FATAL_ERROR "No Windows libraries at ${WEMLO_WINDOWS_DEPS}: run scripts/setup-windows "
                      "and configure with -DWEMLO_WINDOWS_DEPS=<the folder it prints>")
endif()
set(deps "${WEMLO_WINDOWS_DEPS}")

set(header_links "${CMAKE_BINARY_DIR}/debian-headers")
file(MAKE_DIRECTORY "${header_links}")
foreach(entry nlohmann asio asio.hpp fmt)
  if(NOT EXISTS "/usr/include/${entry}")
    message(FATAL_ERROR "/usr/include/${entry} is missing: scripts/setup-windows installs it")
  endif()
  file(CREATE_LINK "/usr/include/${entry}" "${header_links}/${entry}" SYMBOLIC)
endforeach()

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE "${header_links}")

add_library(fmt::fmt INTERFACE IMPORTED)
target_include_directories(fmt::fmt SYSTEM INTERFACE "${header_links}")
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)
set(ASIO_INCLUDE_DIR "${header_links}")

find_package(GTest REQUIRED CONFIG)
find_package(CURL REQUIRED CONFIG)

function(wemlo_static_import name library)
  cmake_parse_arguments(L "" "" "DEFINES;LINK" ${ARGN})
  if(NOT EXISTS "${deps}/lib/${library}")
    message(FATAL_ERROR "${deps}/lib/${library} is missing")
  endif()
  add_library(${name} STATIC IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION "${deps}/lib/${library}")
  target_include_directories(${name} SYSTEM INTERFACE "${deps}/include")
  if(L_DEFINES)
    target_compile_definitions(${name} INTERFACE ${L_DEFINES})
  endif()
  if(L_LINK)
    target_link_libraries(${name} INTERFACE ${L_LINK})
  endif()
endfunction()

wemlo_static_import(wemlo_brotlicommon libbrotlicommon-static.a)
wemlo_static_import(PkgConfig::BROTLIDEC libbrotlidec-static.a LINK wemlo_brotlicommon)
wemlo_static_import(PkgConfig::SODIUM libsodium.a DEFINES SODIUM_STATIC LINK advapi32)
wemlo_static_import(ICU::uc libicuuc.a DEFINES U_STATIC_IMPLEMENTATION)
