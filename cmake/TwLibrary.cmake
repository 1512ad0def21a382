# tw_library(NAME DIR DEPS...): one static library per folder, built from its
# .cc files; *_test.cc files go into one GoogleTest binary NAME_test.
include_guard(GLOBAL)

# One precompiled header of the heavy third-party headers nearly every file
# includes (nlohmann/json, fmt, the standard containers), built once and
# reused by every library; a second one adds GoogleTest for the test
# binaries. Parsing nlohmann/json alone costs about three seconds a file.
option(TW_USE_PCH "Use precompiled headers" ON)
set(_tw_pch_headers <string> <vector> <map> <memory> <functional> <optional> <nlohmann/json.hpp>
    <fmt/format.h>)
if(TW_USE_PCH)
  add_library(tw_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch_stub.cc)
  target_precompile_headers(tw_pch PRIVATE ${_tw_pch_headers})
  target_link_libraries(tw_pch PRIVATE nlohmann_json::nlohmann_json)
  if(BUILD_TESTING)
    add_library(tw_pch_test OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch_stub.cc)
    target_precompile_headers(tw_pch_test PRIVATE ${_tw_pch_headers} <gtest/gtest.h> <gmock/gmock.h>)
    target_link_libraries(tw_pch_test PRIVATE nlohmann_json::nlohmann_json GTest::gtest GTest::gmock)
  endif()
endif()

# Reuses the shared precompiled header in a target (TEST: the one with
# GoogleTest).
function(tw_use_pch target)
  cmake_parse_arguments(ARG "TEST" "" "" ${ARGN})
  if(NOT TW_USE_PCH)
    return()
  endif()
  if(ARG_TEST)
    target_precompile_headers(${target} REUSE_FROM tw_pch_test)
  else()
    target_precompile_headers(${target} REUSE_FROM tw_pch)
  endif()
endfunction()

function(tw_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB _all CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cc")
  set(_srcs "")
  set(_tests "")
  foreach(f IN LISTS _all)
    if(f MATCHES "_test\\.cc$")
      list(APPEND _tests ${f})
    else()
      list(APPEND _srcs ${f})
    endif()
  endforeach()
  add_library(${name} STATIC ${_srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  tw_use_pch(${name})
  if(_tests AND BUILD_TESTING)
    add_executable(${name}_test ${_tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    tw_use_pch(${name}_test TEST)
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST
      PROPERTIES ENVIRONMENT "TW_BUILD_DIR=${PROJECT_BINARY_DIR}")
  endif()
endfunction()
