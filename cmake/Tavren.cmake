# Helpers shared by every package's CMakeLists.txt.
#
#   tavren_package(NAME <lib> SOURCES <...> DEPS <...>)
#       one static library per package folder; DEPS is its whole dependency list.
#   tavren_test(NAME <exe> SOURCES <...> DEPS <...> [LABELS <...>])
#       a GoogleTest binary registered with CTest (gtest_discover_tests).
#       Label "root" marks tests that need root and network namespaces.

set(TAVREN_ADDED_DIRS "" CACHE INTERNAL "")

# Precompiled headers: most of a translation unit's compile time here is spent parsing the same
# standard, JSON and GoogleTest headers again. With TAVREN_PCH one header set is compiled once for the
# libraries and once for the tests, and every target reuses it. gcc checks each use and falls back
# to reading the headers when a target's flags do not match, so a mismatch costs time, never
# correctness.
set(TAVREN_PCH_STD <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring>
    <functional> <map> <memory> <mutex> <optional> <set> <span> <string> <string_view> <thread>
    <unordered_map> <utility> <vector> <nlohmann/json.hpp>)
if(TAVREN_PCH)
  add_library(tavren_pch_lib OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch_stub.cpp)
  target_precompile_headers(tavren_pch_lib PRIVATE ${TAVREN_PCH_STD})
  target_link_libraries(tavren_pch_lib PRIVATE nlohmann_json::nlohmann_json)
  if(TAVREN_BUILD_TESTS)
    add_library(tavren_pch_test OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch_stub.cpp)
    target_precompile_headers(tavren_pch_test PRIVATE ${TAVREN_PCH_STD} <gmock/gmock.h> <gtest/gtest.h>)
    target_link_libraries(tavren_pch_test PRIVATE nlohmann_json::nlohmann_json GTest::gmock GTest::gtest)
    # The tests are executables (-fPIE); a header compiled as library code (-fPIC) would be refused.
    set_target_properties(tavren_pch_test PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(tavren_pch_test PRIVATE -fPIE)
  endif()
endif()

function(tavren_add_package_dir dir)
  # Nested packages (daemon/internal/dns/platform) are reached through the glob as well; add each
  # directory once, whether or not its parent already added it with add_subdirectory.
  get_property(added GLOBAL PROPERTY TAVREN_ADDED_DIRS)
  if(dir IN_LIST added)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY TAVREN_ADDED_DIRS ${dir})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
  add_subdirectory(${dir} ${CMAKE_BINARY_DIR}/${rel})
endfunction()

function(tavren_package)
  cmake_parse_arguments(P "" "NAME" "SOURCES;DEPS;PUBLIC_INCLUDE" ${ARGN})
  if(P_SOURCES)
    add_library(${P_NAME} STATIC ${P_SOURCES})
    if(TAVREN_PCH)
      target_precompile_headers(${P_NAME} REUSE_FROM tavren_pch_lib)
    endif()
    target_include_directories(${P_NAME} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${P_NAME} PUBLIC ${P_DEPS} Threads::Threads)
  else()
    add_library(${P_NAME} INTERFACE)
    target_include_directories(${P_NAME} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${P_NAME} INTERFACE ${P_DEPS} Threads::Threads)
  endif()
endfunction()

function(tavren_test)
  if(NOT TAVREN_BUILD_TESTS)
    return()
  endif()
  # NO_SANITIZER: a test that sanitizer trees never build (the Qt shell's), so every tree that can
  # build it keeps it.
  cmake_parse_arguments(T "NO_SANITIZER" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(TAVREN_UNIT_TESTS_ONLY AND T_LABELS AND NOT "unit" IN_LIST T_LABELS)
    # A tree built only for its unit tests (the sanitizer runs in CI) skips the others.
    return()
  endif()
  if(TAVREN_INTEGRATION_TESTS_ONLY AND NOT T_NO_SANITIZER AND (NOT T_LABELS OR T_LABELS STREQUAL "unit"))
    # The CI release tree: its unit tests already ran under the sanitizers, so it builds only the
    # root, namespace and desktop tests.
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  if(TAVREN_PCH)
    target_precompile_headers(${T_NAME} REUSE_FROM tavren_pch_test)
  endif()
  target_include_directories(${T_NAME} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest GTest::gmock_main Threads::Threads)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  set(extra "")
  if("root" IN_LIST T_LABELS)
    # Namespace tests create interfaces and processes of their own; run them one at a time.
    set(extra RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${T_NAME}
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} ${extra}
    DISCOVERY_TIMEOUT 60)
endfunction()
