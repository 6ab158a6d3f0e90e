# Cross-build for 64-bit Windows with Debian's mingw-w64 (POSIX thread model, for std::thread).
# Everything is linked statically, so tollvane.exe needs no DLL beside it. The C libraries are
# looked up only in the mingw-w64 sysroot and in the folder the Windows dependencies were built into
# (TOLLVANE_WINDOWS_DEPS, default build-windows/deps/prefix of this source tree).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_AR x86_64-w64-mingw32-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB x86_64-w64-mingw32-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT TOLLVANE_WINDOWS_DEPS)
  if(DEFINED ENV{TOLLVANE_WINDOWS_DEPS})
    set(TOLLVANE_WINDOWS_DEPS "$ENV{TOLLVANE_WINDOWS_DEPS}")
  else()
    get_filename_component(TOLLVANE_WINDOWS_DEPS "${CMAKE_CURRENT_LIST_DIR}/../build-windows/deps/prefix" ABSOLUTE)
  endif()
endif()
# try_compile projects read this file again; hand them the same folder.
set(ENV{TOLLVANE_WINDOWS_DEPS} "${TOLLVANE_WINDOWS_DEPS}")

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 "${TOLLVANE_WINDOWS_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the .pc files of the Windows dependencies.
set(ENV{PKG_CONFIG_LIBDIR} "${TOLLVANE_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Tests and test discovery run the .exe files with Wine's 64-bit loader.
find_program(TOLLVANE_WINE64 NAMES wine64 PATHS /usr/lib/wine /usr/lib64/wine NO_CMAKE_FIND_ROOT_PATH)
if(TOLLVANE_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${TOLLVANE_WINE64}")
endif()
