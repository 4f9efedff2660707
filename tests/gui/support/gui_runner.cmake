# GUI tests: each test of the program runs in its own Xvfb display with its own D-Bus session,
# inside a private network namespace that has only loopback (tests/gui/support/run-gui-test.sh).
#
#   zarvo_add_gui_test(NAME <name> SOURCES ... [LIBS ...])
#
# is zarvo_add_test with LABEL gui, with the runner put in front of every run of the program
# (also the listing of its tests, which the runner passes straight through).
include_guard(GLOBAL)
set(ZARVO_GUI_RUNNER "${CMAKE_CURRENT_LIST_DIR}/run-gui-test.sh" CACHE INTERNAL "")

function(zarvo_add_gui_test)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;LIBS" ${ARGN})
  # The emulator property is read when the target is created and its tests discovered.
  set(CMAKE_CROSSCOMPILING_EMULATOR "${ZARVO_GUI_RUNNER}")
  zarvo_add_test(NAME ${ARG_NAME} LABEL gui SOURCES ${ARG_SOURCES} LIBS ${ARG_LIBS})
endfunction()
