# varnestra_library(NAME [SOURCES …] [DEPS …] [PRIVATE_DEPS …])
#   One static library per package folder. DEPS are visible to users of the package (its headers
#   include theirs); PRIVATE_DEPS are not, which is where heavy third-party libraries belong.
#   A package with no sources is an interface (header-only) library.
# varnestra_test(NAME SOURCES … [DEPS …] [DATABASE])
#   One GoogleTest binary, registered with ctest. DATABASE marks tests that need the PostgreSQL
#   started by scripts/test (label "database"). Its sources get GoogleTest's precompiled header.
# varnestra_program(NAME SOURCES … [DEPS …])
#   A program (cmd/...), its binary named NAME.
function(varnestra_library NAME)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${NAME} STATIC ${ARG_SOURCES})
    target_include_directories(${NAME} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${NAME} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(${NAME} INTERFACE)
    target_include_directories(${NAME} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${NAME} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# Tests find fixtures in the checkout and the shared test suites beside it. The precompiled header
# gets the same definitions and options, since GCC refuses one made with other macros (-O sets
# __OPTIMIZE__) than its user's.
#
# Test code compiles without optimisation: it is assertions around calls into the libraries, which
# keep the build's -O level, and optimising GoogleTest's expanded macros under the sanitizers
# costs more than half of a test translation unit's compile time for no speed worth having.
function(varnestra_test_flags NAME)
  target_compile_definitions(${NAME} PRIVATE
    VARNESTRA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VARNESTRA_SHARED_DIR="${PROJECT_SOURCE_DIR}/../shared"
    VARNESTRA_BINARY_DIR="${PROJECT_BINARY_DIR}")
  target_compile_options(${NAME} PRIVATE -O0)
endfunction()

# GoogleTest's headers take a second to parse in every test translation unit, so they are compiled
# once, into the header of one object library, and every test target reuses that. GCC only: the
# fuzz build's clang gets a macro redefined on its command line (see CMakeLists.txt), which a
# precompiled header would not accept. Test targets may add definitions of their own; only
# macros the header itself uses must match, and GoogleTest uses none of ours.
option(VARNESTRA_TEST_PCH "Share one precompiled GoogleTest header among the tests" ON)
function(varnestra_test_pch NAME)
  if(NOT VARNESTRA_TEST_PCH OR VARNESTRA_FUZZ OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  if(NOT TARGET varnestra_test_pch)
    # Every package folder inherits the top level's compile options and adds none, so the header
    # fits a test in any folder, whichever folder declares the first one.
    file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/varnestra_test_pch.cc CONTENT "")
    add_library(varnestra_test_pch OBJECT ${PROJECT_BINARY_DIR}/varnestra_test_pch.cc)
    target_link_libraries(varnestra_test_pch PRIVATE GTest::gtest)
    varnestra_test_flags(varnestra_test_pch)
    target_precompile_headers(varnestra_test_pch PRIVATE
      <gtest/gtest.h> <filesystem> <fstream> <map> <optional> <set> <sstream> <string>
      <string_view> <thread> <vector>)
    # ccache can only cache a translation unit that uses the header when GCC names the header in
    # its preprocessed output instead of expanding it (cmake/ccache.cmake sets the sloppiness).
    target_compile_options(varnestra_test_pch PRIVATE -fpch-preprocess)
  endif()
  target_precompile_headers(${NAME} REUSE_FROM varnestra_test_pch)
  target_compile_options(${NAME} PRIVATE -fpch-preprocess)
endfunction()

function(varnestra_test NAME)
  cmake_parse_arguments(ARG "DATABASE" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${NAME} ${ARG_SOURCES})
  target_link_libraries(${NAME} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest GTest::gtest_main)
  target_include_directories(${NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  varnestra_test_flags(${NAME})
  varnestra_test_pch(${NAME})
  add_test(NAME ${NAME} COMMAND ${NAME})
  if(ARG_DATABASE)
    set_tests_properties(${NAME} PROPERTIES LABELS database)
  endif()
endfunction()

function(varnestra_program NAME)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${NAME} ${ARG_SOURCES})
  target_link_libraries(${NAME} PRIVATE ${ARG_DEPS})
  target_include_directories(${NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  set_target_properties(${NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
endfunction()

# varnestra_fuzz(NAME SOURCES … DEPS … CORPUS dir…)
#   A libFuzzer target (only with VARNESTRA_FUZZ, under clang) and, in every build, a test that
#   runs the target over its seed corpus folders.
function(varnestra_fuzz NAME)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;CORPUS" ${ARGN})
  # A partial configure (VARNESTRA_ONLY) may leave out the package under test.
  foreach(dep IN LISTS ARG_DEPS)
    if(NOT TARGET ${dep})
      return()
    endif()
  endforeach()
  add_executable(${NAME}_seeds ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/seed_driver.cc)
  target_link_libraries(${NAME}_seeds PRIVATE ${ARG_DEPS})
  target_include_directories(${NAME}_seeds PRIVATE ${PROJECT_SOURCE_DIR})
  add_test(NAME ${NAME}_seeds COMMAND ${NAME}_seeds ${ARG_CORPUS})
  if(VARNESTRA_FUZZ)
    add_executable(${NAME} ${ARG_SOURCES})
    target_link_libraries(${NAME} PRIVATE ${ARG_DEPS})
    target_include_directories(${NAME} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_options(${NAME} PRIVATE -fsanitize=fuzzer)
  endif()
endfunction()
