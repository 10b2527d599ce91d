# 32-bit Windows with Debian's mingw-w64: the posix thread model (std::thread and
# std::mutex need it), everything linked statically so that a module needs no runtime
# DLLs beside it, and Wine to run what is built.
#
# Libraries built for this target (the RTP library, see scripts/build-rtp-windows) are
# looked for under ORBICAST_DEPS_PREFIX, by default the build folder's deps/.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(ORBICAST_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${ORBICAST_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORBICAST_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ORBICAST_MINGW_TRIPLE}-windres)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

find_program(ORBICAST_WINE wine)
if(ORBICAST_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ORBICAST_WINE})
endif()

# The toolchain file is read again inside try_compile projects, whose binary folder is a
# scratch one: the prefix chosen by the first read is carried to them.
if(NOT DEFINED ORBICAST_DEPS_PREFIX)
  if(DEFINED ENV{ORBICAST_DEPS_PREFIX})
    set(ORBICAST_DEPS_PREFIX $ENV{ORBICAST_DEPS_PREFIX})
  else()
    set(ORBICAST_DEPS_PREFIX ${CMAKE_BINARY_DIR}/deps)
  endif()
endif()
set(ORBICAST_DEPS_PREFIX ${ORBICAST_DEPS_PREFIX} CACHE PATH "Prefix of the libraries built for Windows")
set(ENV{ORBICAST_DEPS_PREFIX} ${ORBICAST_DEPS_PREFIX})

set(CMAKE_FIND_ROOT_PATH /usr/${ORBICAST_MINGW_TRIPLE} ${ORBICAST_DEPS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config, where a dependency asks for it, sees only the Windows prefix.
set(ENV{PKG_CONFIG_LIBDIR} ${ORBICAST_DEPS_PREFIX}/lib/pkgconfig)
