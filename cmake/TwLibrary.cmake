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

# Unity builds: the files of a test binary (and of a library) are compiled
# a batch at a time as one translation unit, so the headers they share
# (GoogleTest, nlohmann/json, fmt, our own) are parsed once per batch rather
# than once per file. A cold build on two cores took twice as long file by
# file. Batches of TW_UNITY_BATCH files keep a few units per large binary,
# so two cores stay busy up to the last links. A file that cannot share a
# unit (a helper of the same name in an anonymous namespace of another file,
# a macro it defines) is kept out with tw_unity_skip(). TW_UNITY_TESTS=OFF /
# TW_UNITY_LIBS=OFF compile file by file (to check that a file includes what
# it uses).
option(TW_UNITY_TESTS "Compile test binaries as unity units" ON)
option(TW_UNITY_LIBS "Compile our libraries as unity units" ON)
set(TW_UNITY_BATCH 16 CACHE STRING "Source files per unity unit")

# tw_unity(TARGET [TEST]): compiles the target's files in unity batches when
# the option for its kind is on.
function(tw_unity target)
  cmake_parse_arguments(ARG "TEST" "" "" ${ARGN})
  if(ARG_TEST)
    set(_on ${TW_UNITY_TESTS})
  else()
    set(_on ${TW_UNITY_LIBS})
  endif()
  if(_on)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TW_UNITY_BATCH})
    # In a unity unit every .cc is an included file, and g++ then warns of
    # a type from a .cc's anonymous namespace used in a member as if it
    # came from a header; it does not (each .cc is still in one unit only).
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# tw_unity_skip(FILES...): files (relative to the calling folder) compiled on
# their own, outside any unity unit.
function(tw_unity_skip)
  foreach(f IN LISTS ARGN)
    set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/${f} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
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
  tw_unity(${name})
  if(_tests AND BUILD_TESTING)
    add_executable(${name}_test ${_tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    tw_use_pch(${name}_test TEST)
    tw_unity(${name}_test TEST)
    target_link_options(${name}_test PRIVATE ${TW_TEST_LINK_OPTIONS})
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST
      PROPERTIES ENVIRONMENT "TW_BUILD_DIR=${PROJECT_BINARY_DIR}")
  endif()
endfunction()
