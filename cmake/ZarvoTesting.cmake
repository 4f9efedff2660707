find_package(GTest REQUIRED)
include(GoogleTest)

# zarvo_add_test(NAME <name> LABEL <unit|integration|gui> SOURCES ... [LIBS ...])
# Builds one GoogleTest program and registers each of its tests with CTest under the label. The
# programs of the unit and integration tests are also collected into the target zarvo_tests, and
# those of the unit tests alone into zarvo_unit_tests (tests/CMakeLists.txt): the sanitizer builds
# build only the programs they run (tsan the first, asan the second) instead of everything.
function(zarvo_add_test)
  cmake_parse_arguments(ARG "" "NAME;LABEL" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${ARG_NAME}
    PROPERTIES LABELS ${ARG_LABEL}
    DISCOVERY_TIMEOUT 60)
  if(NOT ARG_LABEL STREQUAL "gui")
    set_property(GLOBAL APPEND PROPERTY ZARVO_TEST_PROGRAMS ${ARG_NAME})
  endif()
  if(ARG_LABEL STREQUAL "unit")
    set_property(GLOBAL APPEND PROPERTY ZARVO_UNIT_TEST_PROGRAMS ${ARG_NAME})
  endif()
endfunction()
