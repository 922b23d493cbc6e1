# Turns the payload manifest into the source of deployed_trusted(). Included by CMakeLists.txt at
# configure time, or run as `cmake -DMANIFEST=… -DOUTPUT=… -DTEMPLATE=… -P trusted_manifest.cmake`.
#
# The manifest holds one line per payload file as `sha256sum` prints it ("<digest>  <path>" or
# "<digest> *<path>"), comments starting with "#" and blank lines. The path's last component is
# the name the table knows the file by.

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()

file(STRINGS "${MANIFEST}" manifest_lines ENCODING UTF-8)
set(trusted_entries "")
set(trusted_names "")
foreach(manifest_line IN LISTS manifest_lines)
  if(manifest_line MATCHES "^[ \t]*(#.*)?$")
    continue()
  endif()
  if(NOT manifest_line MATCHES "^([0-9a-f]+) [ *]([A-Za-z0-9._/-]+)$")
    message(FATAL_ERROR "${MANIFEST}: not a digest line: ${manifest_line}")
  endif()
  set(digest "${CMAKE_MATCH_1}")
  get_filename_component(name "${CMAKE_MATCH_2}" NAME)
  string(LENGTH "${digest}" digest_length)
  if(NOT digest_length EQUAL 64)
    message(FATAL_ERROR "${MANIFEST}: not a SHA-256 digest: ${manifest_line}")
  endif()
  if(name STREQUAL "" OR name IN_LIST trusted_names)
    message(FATAL_ERROR "${MANIFEST}: file name missing or repeated: ${manifest_line}")
  endif()
  list(APPEND trusted_names "${name}")
  string(APPEND trusted_entries "  table.emplace(\"${name}\", \"${digest}\");\n")
endforeach()
list(LENGTH trusted_names trusted_count)
message(STATUS "Payload digests compiled in: ${trusted_count} (${MANIFEST})")

set(ENTRIES "${trusted_entries}")
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
