# Files compiled into a program as constant bytes.
#
# Included from a CMakeLists.txt, this file defines
#   wemlo_embed_file(<input> <symbol> NAMESPACE <C++ namespace> OUT_VAR <list variable>)
# which regenerates <binary dir>/gen/embedded_<symbol>.cpp whenever the input changes and
# appends that source to <list variable> in the caller's scope. The source defines
#   extern const unsigned char <symbol>[];      // the bytes, then one zero byte
#   extern const std::size_t <symbol>_size;     // without that zero byte
# in the given namespace; the program declares them in a header of its own. An input that is not
# there yet (it is written elsewhere) is compiled in empty until it appears and the build is
# configured again.
#
# Run as a script (cmake -DINPUT=.. -DOUTPUT=.. -DSYMBOL=.. -DNAMESPACE=.. -P EmbedFile.cmake) it
# writes one such source; the build rules above call it that way.

if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${INPUT}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Break the initialiser into lines so that compilers and editors stay comfortable.
  string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
  # The zero byte after the data keeps an empty file a valid array.
  file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT}; do not edit.
#include <cstddef>

namespace ${NAMESPACE} {

extern const unsigned char ${SYMBOL}[] = {
${bytes}0x00};
extern const std::size_t ${SYMBOL}_size = ${size};

}  // namespace ${NAMESPACE}
")
  file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUTPUT}.tmp")
  return()
endif()

set(WEMLO_EMBED_FILE_SCRIPT "${CMAKE_CURRENT_LIST_FILE}" CACHE INTERNAL "")

function(wemlo_embed_file input symbol)
  cmake_parse_arguments(E "" "NAMESPACE;OUT_VAR" "" ${ARGN})
  if(NOT E_NAMESPACE OR NOT E_OUT_VAR)
    message(FATAL_ERROR "wemlo_embed_file(${input} ${symbol}) needs NAMESPACE and OUT_VAR")
  endif()
  set(gen "${CMAKE_CURRENT_BINARY_DIR}/gen")
  if(NOT EXISTS "${input}")
    message(STATUS "${input} is missing; compiling in an empty placeholder")
    set(placeholder "${gen}/placeholders/${symbol}")
    file(WRITE "${placeholder}" "")
    set(input "${placeholder}")
  endif()
  set(output "${gen}/embedded_${symbol}.cpp")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DSYMBOL=${symbol}
            -DNAMESPACE=${E_NAMESPACE} -P "${WEMLO_EMBED_FILE_SCRIPT}"
    DEPENDS "${input}" "${WEMLO_EMBED_FILE_SCRIPT}"
    COMMENT "Embedding ${input}"
    VERBATIM)
  set(${E_OUT_VAR} ${${E_OUT_VAR}} "${output}" PARENT_SCOPE)
endfunction()
