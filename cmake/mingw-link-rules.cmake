# Loaded after CMake's platform rules (see mingw-clang.cmake): executables are linked by mingw's
# g++, which knows the order of the C++ library, winpthread and the C runtime.
set(CMAKE_CXX_LINK_EXECUTABLE
    "${DROVANE_MINGW_GXX} <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES>")
set(CMAKE_C_LINK_EXECUTABLE ${CMAKE_CXX_LINK_EXECUTABLE})
