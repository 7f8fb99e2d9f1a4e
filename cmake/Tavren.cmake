# Helpers shared by every package's CMakeLists.txt.
#
#   tavren_package(NAME <lib> SOURCES <...> DEPS <...>)
#       one static library per package folder; DEPS is its whole dependency list.
#   tavren_test(NAME <exe> SOURCES <...> DEPS <...> [LABELS <...>])
#       a GoogleTest binary registered with CTest (gtest_discover_tests).
#       Label "root" marks tests that need root and network namespaces.

set(TAVREN_ADDED_DIRS "" CACHE INTERNAL "")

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
