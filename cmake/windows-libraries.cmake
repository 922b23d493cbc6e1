# The core's third-party libraries for the Windows build, as scripts/windows-deps installs them
# (static, under DROVANE_WINDOWS_DEPS), under the target names the POSIX build gets from
# pkg-config and Boost's own package.

# Header-only for the core: the machine's Boost 1.81 headers, linked into the prefix.
find_path(DROVANE_BOOST_INCLUDE boost/version.hpp REQUIRED)
add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers INTERFACE ${DROVANE_BOOST_INCLUDE})
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock bcrypt)

set(OPENSSL_USE_STATIC_LIBS ON)

# Imported as static libraries with their own dependencies, so that the link line puts each
# library before the ones it needs (libzip before zlib) wherever else those appear.
function(drovane_static_library target header library)
  find_path(${target}_INCLUDE ${header} REQUIRED)
  find_library(${target}_LIBRARY ${library} REQUIRED)
  add_library(PkgConfig::${target} STATIC IMPORTED)
  set_target_properties(PkgConfig::${target} PROPERTIES IMPORTED_LOCATION ${${target}_LIBRARY})
  target_include_directories(PkgConfig::${target} INTERFACE ${${target}_INCLUDE})
  target_link_libraries(PkgConfig::${target} INTERFACE ${ARGN})
endfunction()

drovane_static_library(ZLIB zlib.h libz.a)
drovane_static_library(LIBZIP zip.h libzip.a PkgConfig::ZLIB advapi32 bcrypt)
drovane_static_library(UTF8PROC utf8proc.h libutf8proc.a)
# Static builds: no dllimport in their headers.
target_compile_definitions(PkgConfig::LIBZIP INTERFACE ZIP_STATIC)
target_compile_definitions(PkgConfig::UTF8PROC INTERFACE UTF8PROC_STATIC)
drovane_static_library(LIBDEFLATE libdeflate.h libdeflate.a)
