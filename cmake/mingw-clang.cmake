# Cross build for Windows x86-64: clang 14 compiles against Debian's mingw-w64 headers and its
# GCC 12 (posix threads) C++ library; mingw's g++ links, since clang's own driver gets the
# winpthread and C runtime order wrong. Third-party libraries come from scripts/windows-deps.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(DROVANE_MINGW_TRIPLE x86_64-w64-mingw32)
set(DROVANE_MINGW_GCC /usr/lib/gcc/${DROVANE_MINGW_TRIPLE}/12-posix)

find_program(DROVANE_CLANGXX NAMES clang++-14 clang++ REQUIRED)
find_program(DROVANE_CLANG NAMES clang-14 clang REQUIRED)
find_program(DROVANE_MINGW_GXX ${DROVANE_MINGW_TRIPLE}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER ${DROVANE_MINGW_TRIPLE}-windres)
set(CMAKE_C_COMPILER ${DROVANE_CLANG})
set(CMAKE_CXX_COMPILER ${DROVANE_CLANGXX})
set(CMAKE_C_COMPILER_TARGET ${DROVANE_MINGW_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${DROVANE_MINGW_TRIPLE})
# mingw's GCC keeps thread-local variables (std::call_once's among them) in emulated TLS.
set(CMAKE_C_FLAGS_INIT "-femulated-tls")
set(CMAKE_CXX_FLAGS_INIT
    "-femulated-tls -isystem ${DROVANE_MINGW_GCC}/include/c++ -isystem ${DROVANE_MINGW_GCC}/include/c++/${DROVANE_MINGW_TRIPLE}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_USER_MAKE_RULES_OVERRIDE ${CMAKE_CURRENT_LIST_DIR}/mingw-link-rules.cmake)

# The machine's cache of scripts/windows-deps, shared by every clone.
if(NOT DROVANE_WINDOWS_DEPS)
  if(DEFINED ENV{DROVANE_WINDOWS_DEPS})
    set(DROVANE_WINDOWS_DEPS $ENV{DROVANE_WINDOWS_DEPS})
  else()
    set(DROVANE_WINDOWS_DEPS /var/cache/drovane/windows-deps)
  endif()
endif()
set(CMAKE_FIND_ROOT_PATH ${DROVANE_WINDOWS_DEPS})
set(CMAKE_PREFIX_PATH ${DROVANE_WINDOWS_DEPS} ${DROVANE_WINDOWS_DEPS}/qt)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under Wine, in a Wine prefix of the build's own, and find Qt's DLLs and the
# GCC runtime that Qt's DLLs link to on Wine's search path (cmake/wine-run).
set(CMAKE_CROSSCOMPILING_EMULATOR
    ${CMAKE_CURRENT_LIST_DIR}/wine-run ${CMAKE_BINARY_DIR}/wine ${DROVANE_WINDOWS_DEPS}/qt/bin
    ${DROVANE_MINGW_GCC} /usr/${DROVANE_MINGW_TRIPLE}/lib --)
