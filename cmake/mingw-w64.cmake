# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (posix threads, so
# std::thread and std::mutex work) and runs the results under Wine.
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# The dependencies come from the prefix built by scripts/setup-windows
# (QV_WIN_DEPS, /opt/quorvale-win-deps by default).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QV_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QV_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QV_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QV_MINGW_TRIPLE}-windres)

if(NOT QV_WIN_DEPS)
  if(DEFINED ENV{QV_WIN_DEPS})
    set(QV_WIN_DEPS $ENV{QV_WIN_DEPS})
  else()
    set(QV_WIN_DEPS /opt/quorvale-win-deps)
  endif()
endif()
set(QV_WIN_DEPS ${QV_WIN_DEPS} CACHE PATH "Prefix holding the cross-built Windows dependencies")
# Try-compile projects see the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QV_WIN_DEPS)

# Look for libraries and headers only in the mingw sysroot and the
# dependency prefix, never in the build machine's /usr.
set(CMAKE_FIND_ROOT_PATH /usr/${QV_MINGW_TRIPLE} ${QV_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static runtime: the executables import only system DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Large translation units exceed the default COFF section limit.
set(CMAKE_CXX_FLAGS_INIT "-Wa,-mbig-obj")

# Test executables (and GoogleTest's test discovery) run under Wine, each run
# bounded so that a hung program cannot stall the build.
set(CMAKE_CROSSCOMPILING_EMULATOR timeout;--kill-after=10;300;/usr/lib/wine/wine64)
