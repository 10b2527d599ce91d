# The Windows build: the SDK as the platform, the receiver (Vistrel.dll, vistrel-host.exe,
# the channel-list subplugin), the plug-in, the client filter and its player on the system's
# DirectShow, GoogleTest built for the target, and the tests, run under Wine.
enable_language(RC)

# Programs run under Wine in a prefix of this build's own (tests and their discovery).
if(ORBICAST_WINE)
  set(ORBICAST_WINEPREFIX ${CMAKE_BINARY_DIR}/wine CACHE PATH "Wine prefix of this build's test runs")
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/cmake/wine-run ${ORBICAST_WINEPREFIX})
else()
  message(WARNING "Wine not found (scripts/setup-deps-windows installs it): the unit tests are not built.")
endif()

add_subdirectory(platform/windows)

# The plug-in binds to the receiver's six functions only, by the names a receiver exports:
# its import library is made from the export list, not from our Vistrel.dll.
find_program(ORBICAST_DLLTOOL NAMES ${ORBICAST_MINGW_TRIPLE}-dlltool dlltool REQUIRED)
set(vistrel_def ${CMAKE_SOURCE_DIR}/host/core/vistrel.def)
set(vistrel_import ${CMAKE_BINARY_DIR}/host/libvistrel.dll.a)
# --kill-at: the functions are __stdcall, and the DLL names them without the @-suffix.
add_custom_command(OUTPUT ${vistrel_import}
  COMMAND ${ORBICAST_DLLTOOL} --kill-at --input-def ${vistrel_def} --output-lib ${vistrel_import}
  DEPENDS ${vistrel_def}
  COMMENT "Import library of Vistrel.dll"
  VERBATIM)
add_custom_target(vistrel_import DEPENDS ${vistrel_import})
add_library(vistrel_imports INTERFACE)
target_link_libraries(vistrel_imports INTERFACE ${vistrel_import})
add_dependencies(vistrel_imports vistrel_import)

add_subdirectory(host)
add_subdirectory(plugin)
# The client side: the filter Orvelsrc.ax and orvel-play.exe, on the system's DirectShow.
add_subdirectory(filter)
add_subdirectory(tools/orvel-play)

# GoogleTest from Debian's sources, built with the toolchain. Its own warnings are not ours.
enable_testing()
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(ORBICAST_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources (Debian googletest)")
add_subdirectory(${ORBICAST_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
# It names its targets GTest::gtest and GTest::gtest_main itself.
foreach(target gtest gtest_main)
  target_compile_options(${target} PRIVATE -w)
endforeach()
include(GoogleTest)
add_subdirectory(tests/windows)
add_subdirectory(tests/differential)
