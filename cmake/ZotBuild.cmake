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

# Limits the dynamic symbols of shared library <target> to what its headers export on purpose,
# through a linker version script; everything else (the template instantiations of the standard
# library that default visibility lets out with them, say) becomes local.
#   zot_exports(<target> [C <glob>...] [CXX <glob>...])
# C globs match symbol names as they are (extern "C" functions and data); CXX globs match
# demangled C++ names as `nm -C` shows them (ZOT*, zotmq::admin::*), and bring the vtable,
# typeinfo, typeinfo name, VTT and guard variables of what they match along, so that
# dynamic_cast across libraries keeps working. A version script can only take symbols away:
# what hidden visibility keeps in stays in. The sanitizers' instrumentation symbols stay global.
function(zot_exports target)
  cmake_parse_arguments(ARG "" "" "C;CXX" ${ARGN})
  set(text "{\n  global:\n")
  foreach(name ${ARG_C} __asan* __odr_asan* __tsan* __ubsan* __sanitizer*)
    string(APPEND text "    ${name};\n")
  endforeach()
  if(ARG_CXX)
    string(APPEND text "    extern \"C++\" {\n")
    foreach(pattern ${ARG_CXX})
      # Unquoted entries are globs (quoted ones must match exactly); '?' stands for the blank.
      foreach(prefix "" "vtable for " "typeinfo for " "typeinfo name for " "VTT for "
              "guard variable for ")
        string(REPLACE " " "?" glob "${prefix}${pattern}")
        string(APPEND text "      ${glob};\n")
      endforeach()
    endforeach()
    string(APPEND text "    };\n")
  endif()
  string(APPEND text "  local:\n    *;\n};\n")
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}.exports.map")
  file(CONFIGURE OUTPUT "${script}" CONTENT "${text}" @ONLY)
  target_link_options(${target} PRIVATE "LINKER:--version-script=${script}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${script}")
endfunction()
