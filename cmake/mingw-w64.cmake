# The Windows build on a Linux machine: mingw-w64's x86_64 compilers of the posix thread model
# (std::thread needs it), every library linked in statically so that the executables run on a
# bare Windows or wine, and wine to run what the build makes (the tests, through ctest).
#
#   cmake -S . -B build/windows --toolchain cmake/mingw-w64.cmake   (or: cmake --preset windows)
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUINTARA_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUINTARA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUINTARA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QUINTARA_MINGW_TRIPLE}-windres)

# Headers and libraries come from the mingw-w64 tree only; programs are the build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/${QUINTARA_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libgcc, libstdc++ and winpthread inside each executable: no DLL to ship beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Windows programs that the build and ctest run (the tests, their listing) go through
# scripts/wine-run.sh: wine in a prefix of the build's own, QUINTARA_WINE_PREFIX (wine-prefix in
# the build folder), made by scripts/wine-prefix.sh when it is not there.
if(NOT QUINTARA_WINE_PREFIX)
  set(QUINTARA_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
endif()
get_filename_component(QUINTARA_WINE_RUN ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QUINTARA_WINE_RUN} --prefix=${QUINTARA_WINE_PREFIX})
