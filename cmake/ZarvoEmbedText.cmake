# Text files built into the program: each file becomes a function returning its text.
#
#   zarvo_embed_text(OUTPUT <generated .cpp> INCLUDE <header> NAMESPACE <namespace>
#                    FILES <function> <file> [<function> <file> ...])
#
# writes, at build time, a source that includes <header> and defines in <namespace>
#   std::string_view <function>() { return <the file's text>; }
# for each pair. Add the OUTPUT to a target's sources. The files stay real files (a .js file is
# edited, linted and tested as one), and a change to one rebuilds the source.
include_guard(GLOBAL)
set(_ZARVO_EMBED_TEXT_SCRIPT "${CMAKE_CURRENT_LIST_FILE}" CACHE INTERNAL "")

function(zarvo_embed_text)
  cmake_parse_arguments(ARG "" "OUTPUT;INCLUDE;NAMESPACE" "FILES" ${ARGN})
  set(_depends)
  set(_pairs)
  list(LENGTH ARG_FILES _count)
  math(EXPR _last "${_count} - 1")
  foreach(_index RANGE 0 ${_last} 2)
    math(EXPR _next "${_index} + 1")
    list(GET ARG_FILES ${_index} _function)
    list(GET ARG_FILES ${_next} _file)
    list(APPEND _depends "${_file}")
    list(APPEND _pairs "${_function}=${_file}")
  endforeach()
  string(REPLACE ";" "|" _joined "${_pairs}")
  add_custom_command(
    OUTPUT "${ARG_OUTPUT}"
    COMMAND "${CMAKE_COMMAND}" "-DZARVO_EMBED_OUTPUT=${ARG_OUTPUT}"
            "-DZARVO_EMBED_INCLUDE=${ARG_INCLUDE}" "-DZARVO_EMBED_NAMESPACE=${ARG_NAMESPACE}"
            "-DZARVO_EMBED_PAIRS=${_joined}" -P "${_ZARVO_EMBED_TEXT_SCRIPT}"
    DEPENDS ${_depends} "${_ZARVO_EMBED_TEXT_SCRIPT}"
    COMMENT "Building text files into ${ARG_OUTPUT}"
    VERBATIM)
endfunction()

# Script mode: write the source.
if(CMAKE_SCRIPT_MODE_FILE AND DEFINED ZARVO_EMBED_OUTPUT)
  set(_delimiter "zarvo_text")
  set(_source "// Generated from text files at build time; edit the files, not this.\n")
  string(APPEND _source "#include \"${ZARVO_EMBED_INCLUDE}\"\n\n#include <string_view>\n\n")
  string(APPEND _source "namespace ${ZARVO_EMBED_NAMESPACE} {\n")
  string(REPLACE "|" ";" _pairs "${ZARVO_EMBED_PAIRS}")
  foreach(_pair IN LISTS _pairs)
    string(FIND "${_pair}" "=" _equals)
    string(SUBSTRING "${_pair}" 0 ${_equals} _function)
    math(EXPR _start "${_equals} + 1")
    string(SUBSTRING "${_pair}" ${_start} -1 _file)
    file(READ "${_file}" _text)
    string(FIND "${_text}" ")${_delimiter}\"" _clash)
    if(NOT _clash EQUAL -1)
      message(FATAL_ERROR "${_file} holds the text delimiter )${_delimiter}\"")
    endif()
    string(APPEND _source "\nstd::string_view ${_function}() {\n")
    string(APPEND _source "    return R\"${_delimiter}(${_text})${_delimiter}\";\n}\n")
  endforeach()
  string(APPEND _source "\n} // namespace ${ZARVO_EMBED_NAMESPACE}\n")
  get_filename_component(_folder "${ZARVO_EMBED_OUTPUT}" DIRECTORY)
  file(MAKE_DIRECTORY "${_folder}")
  file(WRITE "${ZARVO_EMBED_OUTPUT}.new" "${_source}")
  file(COPY_FILE "${ZARVO_EMBED_OUTPUT}.new" "${ZARVO_EMBED_OUTPUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${ZARVO_EMBED_OUTPUT}.new")
endif()
