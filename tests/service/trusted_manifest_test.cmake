# The payload manifest as the build reads it: `cmake -DGENERATOR=… -DTEMPLATE=… -DWORK=… -P` this.
cmake_minimum_required(VERSION 3.25)

set(d1 "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef")
set(d2 "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210")
file(MAKE_DIRECTORY "${WORK}")

# Runs the generator on `text`; `ok` tells whether it succeeded, `generated` what it wrote.
function(generate text ok generated)
  file(WRITE "${WORK}/manifest" "${text}")
  file(REMOVE "${WORK}/out.cpp")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -DMANIFEST=${WORK}/manifest -DOUTPUT=${WORK}/out.cpp
            -DTEMPLATE=${TEMPLATE} -P "${GENERATOR}"
    RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
  set(content "")
  if(EXISTS "${WORK}/out.cpp")
    file(READ "${WORK}/out.cpp" content)
  endif()
  if(result EQUAL 0)
    set(${ok} TRUE PARENT_SCOPE)
  else()
    set(${ok} FALSE PARENT_SCOPE)
  endif()
  set(${generated} "${content}" PARENT_SCOPE)
endfunction()

# sha256sum's own output, text and binary mode, with comments and blank lines between.
generate("# payloads\n\n${d1}  Mapy_0.6.4.dvupdate\n  # help\n${d2} *eruvo_help_0.1.9.2/help.apk\n"
         ok out)
if(NOT ok)
  message(FATAL_ERROR "a sha256sum manifest was refused")
endif()
foreach(entry "table.emplace(\"Mapy_0.6.4.dvupdate\", \"${d1}\");"
              "table.emplace(\"help.apk\", \"${d2}\");")
  string(FIND "${out}" "${entry}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "missing ${entry} in:\n${out}")
  endif()
endforeach()

generate("# nothing deployed yet\n" ok out)
string(FIND "${out}" "table.emplace" at)
if(NOT ok OR NOT at EQUAL -1)
  message(FATAL_ERROR "a manifest without entries must give an empty table:\n${out}")
endif()

string(TOUPPER "${d1}" upper)
string(SUBSTRING "${d1}" 1 63 short)
foreach(bad "${upper}  setup.sh\n"
            "${short}  setup.sh\n"
            "${d1}setup.sh\n"
            "${d1}  setup.sh\n${d2}  eruvo_help_0.1.9.2/setup.sh\n"
            "${d1}  a\"b.sh\n"
            "setup.sh  ${d1}\n")
  generate("${bad}" ok out)
  if(ok)
    message(FATAL_ERROR "accepted a bad manifest:\n${bad}")
  endif()
endforeach()
