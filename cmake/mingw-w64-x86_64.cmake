# Cross build for Windows on x86-64 with mingw-w64 (posix thread model, for std::thread).
#   cmake -S . -B build/win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#     -DVELMOD_WIN_DEPS=$(scripts/windows-deps)
# VELMOD_WIN_DEPS (cache value or environment variable) is the dependency prefix that
# scripts/windows-deps builds; every library and pkg-config file is taken from it alone.
# The runtime is linked statically, so a program runs with no DLL beside it; programs
# (tests, try_run) run under wine through scripts/wine-run.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VELMOD_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VELMOD_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELMOD_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VELMOD_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${VELMOD_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${VELMOD_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT VELMOD_WIN_DEPS AND DEFINED ENV{VELMOD_WIN_DEPS})
  set(VELMOD_WIN_DEPS "$ENV{VELMOD_WIN_DEPS}")
endif()
if(NOT VELMOD_WIN_DEPS OR NOT IS_DIRECTORY "${VELMOD_WIN_DEPS}/lib")
  message(FATAL_ERROR "VELMOD_WIN_DEPS must name the dependency prefix: -DVELMOD_WIN_DEPS=$(scripts/windows-deps)")
endif()
set(VELMOD_WIN_DEPS "${VELMOD_WIN_DEPS}" CACHE PATH "The Windows dependency prefix (scripts/windows-deps)")
# try_compile projects read this file again: they are handed the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELMOD_WIN_DEPS)

# A build folder given a new prefix (new sources make a new one) looks up again what it had
# found in the old one.
if(DEFINED CACHE{VELMOD_WIN_DEPS_FOUND_IN} AND NOT "$CACHE{VELMOD_WIN_DEPS_FOUND_IN}" STREQUAL "${VELMOD_WIN_DEPS}")
  get_property(velmod_cached DIRECTORY PROPERTY CACHE_VARIABLES)
  foreach(velmod_var IN LISTS velmod_cached)
    string(FIND "$CACHE{${velmod_var}}" "$CACHE{VELMOD_WIN_DEPS_FOUND_IN}" velmod_at)
    if(velmod_var MATCHES "^__pkg_config_checked_" OR (NOT velmod_at EQUAL -1 AND NOT velmod_var STREQUAL
        "VELMOD_WIN_DEPS_FOUND_IN"))
      unset(${velmod_var} CACHE)
    endif()
  endforeach()
endif()
set(VELMOD_WIN_DEPS_FOUND_IN "${VELMOD_WIN_DEPS}" CACHE INTERNAL "The prefix the cached look-ups were made in")

# Headers, libraries and CMake packages from the prefix and the compiler's own sysroot;
# programs from the build machine.
set(CMAKE_FIND_ROOT_PATH "${VELMOD_WIN_DEPS}" /usr/${VELMOD_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS TRUE)

# pkg-config sees the prefix's files only, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "${VELMOD_WIN_DEPS}/lib/pkgconfig:${VELMOD_WIN_DEPS}/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run")
