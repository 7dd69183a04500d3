# The build tools run on the machine that builds. A native build makes them as targets of its own;
# a cross build configures this source tree once more for the build machine, building only the
# tools, and runs that copy.
if(NOT CMAKE_CROSSCOMPILING)
  set(DESKVIEW_ASSET_PACK asset-pack)
  set(DESKVIEW_ASSET_PACK_DEPENDS asset-pack)
  return()
endif()

include(ExternalProject)
set(host_tools_dir "${CMAKE_BINARY_DIR}/host-tools")
set(DESKVIEW_ASSET_PACK "${host_tools_dir}/deskview/tools/asset-pack/asset-pack")
ExternalProject_Add(host_tools
  SOURCE_DIR "${PROJECT_SOURCE_DIR}"
  BINARY_DIR "${host_tools_dir}"
  CMAKE_GENERATOR Ninja
  CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release -DWEMLO_HOST_TOOLS_ONLY=ON -DWEMLO_BUILD_BENCH=OFF
  BUILD_COMMAND ${CMAKE_COMMAND} --build "${host_tools_dir}" --target asset-pack
  INSTALL_COMMAND ""
  # Always asked: the nested build knows best whether a tool's source changed.
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS "${DESKVIEW_ASSET_PACK}")
set(DESKVIEW_ASSET_PACK_DEPENDS host_tools "${DESKVIEW_ASSET_PACK}")
