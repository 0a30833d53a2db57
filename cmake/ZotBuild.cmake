# Project-wide compile settings for our own targets (not for third-party code).
#
#   zot_defaults(<target>)   warnings as errors, our include roots
#
set(ZOT_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
    -Wformat=2 -Wimplicit-fallthrough -Werror)

function(zot_defaults target)
  target_compile_options(${target} PRIVATE ${ZOT_WARNINGS})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()

# Test properties whose values are lists, for the tests one gtest_discover_tests() call finds.
#   zot_discovered_test_properties(<test-list> [LABELS ...] [ENVIRONMENT ...]
#                                  [FIXTURES_REQUIRED ...])
# <test-list> is the TEST_LIST variable of a gtest_discover_tests() call in this directory. The
# properties are set by a script that CTest includes after it has read the discovered tests:
# gtest_discover_tests() expands its PROPERTIES several times over, so a list there falls
# apart into words (LABELS "a;b" becomes the label "a" and a property named "b") and every
# property after it is paired wrongly or lost; an empty value shifts them the same way. Values
# given here reach set_tests_properties() whole.
function(zot_discovered_test_properties test_list)
  cmake_parse_arguments(ARG "" "" "LABELS;ENVIRONMENT;FIXTURES_REQUIRED" ${ARGN})
  set(properties "")
  foreach(property LABELS ENVIRONMENT FIXTURES_REQUIRED)
    if(ARG_${property})
      string(APPEND properties " ${property} [==[${ARG_${property}}]==]")
    endif()
  endforeach()
  if(properties STREQUAL "")
    return()
  endif()
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${test_list}_properties.cmake")
  # The list is unset when the program was not built (CTest then shows a *_NOT_BUILT test).
  file(WRITE "${script}"
    "if(${test_list})\n"
    "  set_tests_properties(\${${test_list}} PROPERTIES${properties})\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()

# A GoogleTest program registered with CTest, test by test.
#   zot_gtest(<name> SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s])
function(zot_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  find_package(GTest REQUIRED)
  include(GoogleTest)
  add_executable(${name} ${ARG_SOURCES})
  zot_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # Only single values in PROPERTIES; lists go through zot_discovered_test_properties().
  gtest_discover_tests(${name}
    TEST_LIST zot_${name}_tests
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  zot_discovered_test_properties(zot_${name}_tests LABELS ${ARG_LABELS})
endfunction()
