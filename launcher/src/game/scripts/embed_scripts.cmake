# Writes OUTPUT, a header that holds each of the INPUTS (";"-separated .js files) as a raw string
# constant named after the file ("game_config.js" -> game_config_js). Run at build time, so a
# changed script rebuilds the program.
set(_text "#pragma once\n\n// Generated from launcher/src/game/scripts/ at build time. Do not edit.\n\n")
string(APPEND _text "#include <string_view>\n\nnamespace zarvo::game::embedded {\n\n")
foreach(_input IN LISTS INPUTS)
  get_filename_component(_name "${_input}" NAME)
  string(REPLACE "." "_" _name "${_name}")
  file(READ "${_input}" _content)
  string(FIND "${_content}" ")zarvo_script\"" _clash)
  if(NOT _clash EQUAL -1)
    message(FATAL_ERROR "${_input} holds the raw string delimiter")
  endif()
  string(APPEND _text "inline constexpr std::string_view ${_name} = R\"zarvo_script(${_content})zarvo_script\";\n\n")
endforeach()
string(APPEND _text "} // namespace zarvo::game::embedded\n")
file(WRITE "${OUTPUT}.tmp" "${_text}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
