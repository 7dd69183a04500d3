# Cross build for 64-bit Windows with Debian's mingw-w64 (posix thread model: the win32 model has
# no std::mutex or std::thread). The libraries come from scripts/setup-windows, which builds them
# from Debian's source packages into a cache folder outside the checkout and prints its path.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(WEMLO_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${WEMLO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${WEMLO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${WEMLO_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${WEMLO_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${WEMLO_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

if(NOT WEMLO_WINDOWS_DEPS)
  if(DEFINED ENV{WEMLO_WINDOWS_DEPS})
    set(WEMLO_WINDOWS_DEPS "$ENV{WEMLO_WINDOWS_DEPS}")
  elseif(DEFINED ENV{XDG_CACHE_HOME})
    set(WEMLO_WINDOWS_DEPS "$ENV{XDG_CACHE_HOME}/wemlo-windows-deps/current")
  else()
    set(WEMLO_WINDOWS_DEPS "$ENV{HOME}/.cache/wemlo-windows-deps/current")
  endif()
endif()
set(WEMLO_WINDOWS_DEPS "${WEMLO_WINDOWS_DEPS}" CACHE PATH "Prefix of the Windows libraries")
# try_compile projects see the toolchain file again; hand them the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES WEMLO_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH "${WEMLO_WINDOWS_DEPS}" /usr/${WEMLO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Everything is linked in: the executables run on a bare Windows (and under Wine) without the
# compiler's DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
