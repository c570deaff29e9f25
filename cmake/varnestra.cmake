# varnestra_library(NAME [SOURCES …] [DEPS …] [PRIVATE_DEPS …])
#   One static library per package folder. DEPS are visible to users of the package (its headers
#   include theirs); PRIVATE_DEPS are not, which is where heavy third-party libraries belong.
#   A package with no sources is an interface (header-only) library.
# varnestra_test(NAME SOURCES … [DEPS …] [DATABASE])
#   One GoogleTest binary, registered with ctest. DATABASE marks tests that need the PostgreSQL
#   started by scripts/test (label "database"). Its sources get GoogleTest's precompiled header.
# varnestra_program(NAME SOURCES … [DEPS …])
#   A program (cmd/...), its binary named NAME.

# Unity builds: a target's sources are compiled in a few combined translation units, so the
# headers they share (the standard library, fmt, the packages below) are parsed and their inline
# code generated once per batch instead of once per file. A batch is at most
# VARNESTRA_UNITY_LIBRARY_BATCH library sources or VARNESTRA_UNITY_TEST_BATCH test sources, split
# evenly (10 sources in batches of at most 6 make 5 + 5): small enough that an edit of one file
# recompiles one batch in well under a minute on one core, and that two cores have several
# batches to share.
#
# Files of one batch share a translation unit, so two helpers of the same name in anonymous
# namespaces (or static) in two files of one target clash: GCC reports a redefinition whose
# "previously defined here" note names the other file, and the error's include chain names the
# batch (CMakeFiles/<target>.dir/Unity/unity_<n>_cxx.cxx, which lists its files). Rename one of
# the helpers; where sharing a translation unit cannot work (a file that defines macros for the
# headers it includes, say), keep the file out of the batches with
#   set_source_files_properties(file.cc PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# in its package's CMakeLists.txt, with a comment saying why. A target's batch size can be set
# there too (set_target_properties(NAME PROPERTIES UNITY_BUILD_BATCH_SIZE n)).
# Which files share a batch shifts as files are added, so a clash between two old files can
# appear beside a new one. To see every clash at once, configure a build folder with
# -DVARNESTRA_UNITY_LIBRARY_BATCH=0 -DVARNESTRA_UNITY_TEST_BATCH=0 (each target one batch, in
# which every pair of its files meets in the order that any batching keeps) and build it with
# `ninja -k 0`. -DVARNESTRA_UNITY=OFF compiles every file alone, which shows an include that a
# file forgot and its batch supplied.
option(VARNESTRA_UNITY "Compile each target's sources in a few combined translation units" ON)
set(VARNESTRA_UNITY_LIBRARY_BATCH 6 CACHE STRING "Most library sources in one unity batch")
set(VARNESTRA_UNITY_TEST_BATCH 8 CACHE STRING "Most test sources in one unity batch")
function(varnestra_unity NAME MOST)
  if(NOT VARNESTRA_UNITY)
    return()
  endif()
  get_target_property(sources ${NAME} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.cc$")
  list(LENGTH sources count)
  if(count LESS 2)
    return()
  endif()
  if(MOST EQUAL 0)
    set(size 0)  # one batch: every pair of the target's files meets
  else()
    math(EXPR batches "(${count} + ${MOST} - 1) / ${MOST}")
    math(EXPR size "(${count} + ${batches} - 1) / ${batches}")
  endif()
  set_target_properties(${NAME} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${size})
  # GCC warns of a class whose member's type is in an anonymous namespace unless both are in the
  # main file; in a batch, no source is the main file, and every such class would be reported.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${NAME} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# The sanitized build keeps the build type's -O1 for the code that the tests' time is spent in:
# base/ (the server, parsers, the database client, all under the bounded server and end-to-end
# tests). The layers above it are glue from requests to SQL and the programs' wiring, whose
# optimising under the sanitizers cost half of their compile time and gave the tests nothing
# they measure; they compile at -O0, like the tests themselves.
set(VARNESTRA_SANITIZE_OPTIMIZED_DIRS base CACHE STRING
    "Top-level folders whose code keeps the build type's -O level in the sanitized build")
function(varnestra_sanitize_level NAME)
  if(NOT VARNESTRA_SANITIZE)
    return()
  endif()
  file(RELATIVE_PATH dir ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "/.*" "" top "${dir}")
  if(NOT top IN_LIST VARNESTRA_SANITIZE_OPTIMIZED_DIRS)
    target_compile_options(${NAME} PRIVATE -O0)
  endif()
endfunction()

function(varnestra_library NAME)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${NAME} STATIC ${ARG_SOURCES})
    target_include_directories(${NAME} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${NAME} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    varnestra_unity(${NAME} ${VARNESTRA_UNITY_LIBRARY_BATCH})
    varnestra_sanitize_level(${NAME})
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
#
# For the same reason test code carries AddressSanitizer but not UBSan: UBSan's checks on every
# pointer use and arithmetic step of those macros were a third of a test unit's compile time, and
# the code under test is in the libraries, which keep both sanitizers.
function(varnestra_test_flags NAME)
  target_compile_definitions(${NAME} PRIVATE
    VARNESTRA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VARNESTRA_SHARED_DIR="${PROJECT_SOURCE_DIR}/../shared"
    VARNESTRA_BINARY_DIR="${PROJECT_BINARY_DIR}")
  target_compile_options(${NAME} PRIVATE -O0)
  if(VARNESTRA_SANITIZE)
    target_compile_options(${NAME} PRIVATE -fno-sanitize=undefined)
  endif()
  # A test's table of cases names in each row only what that case is about and leaves the other
  # members at their defaults, which is the point of the table; the compiler warns of each member a
  # designated or aggregate initializer leaves out, which in a table is noise on most rows.
  # Library and program code keeps the warning (its structs give such members "= {}").
  target_compile_options(${NAME} PRIVATE -Wno-missing-field-initializers)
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
    # Besides GoogleTest, the standard headers most tests include. Project headers stay out: most
    # define error sentinels, whose initialisers would then need their libraries in every test,
    # and an edit to one would rebuild every test.
    target_precompile_headers(varnestra_test_pch PRIVATE
      <gtest/gtest.h> <algorithm> <atomic> <chrono> <cstdint> <filesystem> <fstream>
      <functional> <limits> <map> <memory> <mutex> <optional> <set> <sstream> <string>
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
  varnestra_unity(${NAME} ${VARNESTRA_UNITY_TEST_BATCH})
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
  varnestra_unity(${NAME} ${VARNESTRA_UNITY_LIBRARY_BATCH})
  varnestra_sanitize_level(${NAME})
endfunction()

# varnestra_fuzz(NAME SOURCES … DEPS … CORPUS dir…)
#   A libFuzzer target (only with VARNESTRA_FUZZ, under clang) and, in every build, a test
#   NAME_seeds that runs its entry point over its seed corpus folders.
#
# The seeds of every target run through one program, fuzz_seeds (fuzz/seed_driver.cc), so that
# the test build links one program instead of one per target: each target's sources are compiled
# with its entry point renamed after the target, and varnestra_fuzz_seeds() (called by
# fuzz/CMakeLists.txt after the last fragment) writes the table of names and links them all.
function(varnestra_fuzz NAME)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;CORPUS" ${ARGN})
  # A partial configure (VARNESTRA_ONLY) may leave out the package under test.
  foreach(dep IN LISTS ARG_DEPS)
    if(NOT TARGET ${dep})
      return()
    endif()
  endforeach()
  add_library(${NAME}_seed_objects OBJECT ${ARG_SOURCES})
  target_compile_definitions(${NAME}_seed_objects PRIVATE
    LLVMFuzzerTestOneInput=varnestra_seeds_${NAME})
  target_link_libraries(${NAME}_seed_objects PUBLIC ${ARG_DEPS})
  target_include_directories(${NAME}_seed_objects PRIVATE ${PROJECT_SOURCE_DIR})
  varnestra_sanitize_level(${NAME}_seed_objects)
  set_property(GLOBAL APPEND PROPERTY VARNESTRA_FUZZ_SEED_TARGETS ${NAME})
  # scripts/fuzz runs each target over the folders its seed test reads (fuzz/targets.tsv).
  string(REPLACE ";" "\t" corpus_columns "${ARG_CORPUS}")
  set_property(GLOBAL APPEND PROPERTY VARNESTRA_FUZZ_TARGET_ROWS "${NAME}\t${corpus_columns}")
  add_test(NAME ${NAME}_seeds COMMAND fuzz_seeds ${NAME} ${ARG_CORPUS})
  if(VARNESTRA_FUZZ)
    add_executable(${NAME} ${ARG_SOURCES})
    target_link_libraries(${NAME} PRIVATE ${ARG_DEPS})
    target_include_directories(${NAME} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_options(${NAME} PRIVATE -fsanitize=fuzzer)
  endif()
endfunction()

function(varnestra_fuzz_seeds)
  get_property(names GLOBAL PROPERTY VARNESTRA_FUZZ_SEED_TARGETS)
  if(NOT names)
    return()
  endif()
  # One line per target: its name, then its seed folders, separated by tabs.
  get_property(rows GLOBAL PROPERTY VARNESTRA_FUZZ_TARGET_ROWS)
  list(JOIN rows "\n" rows)
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/targets.tsv CONTENT "${rows}\n")
  set(declarations "")
  set(rows "")
  foreach(name IN LISTS names)
    string(APPEND declarations
      "extern \"C\" int varnestra_seeds_${name}(const std::uint8_t* data, std::size_t size);\n")
    string(APPEND rows "    {\"${name}\", &varnestra_seeds_${name}},\n")
  endforeach()
  set(table ${PROJECT_BINARY_DIR}/generated/fuzz_seed_targets.cc)
  file(CONFIGURE OUTPUT ${table} CONTENT
"// Generated by cmake/varnestra.cmake; do not edit.
#include <cstddef>
#include <cstdint>
#include <span>

#include \"fuzz/seed_driver.h\"

${declarations}
namespace fuzzseeds {
namespace {
const Target kTargets[] = {
${rows}};
}  // namespace
std::span<const Target> Targets() { return kTargets; }
}  // namespace fuzzseeds
")
  add_executable(fuzz_seeds ${PROJECT_SOURCE_DIR}/fuzz/seed_driver.cc ${table})
  target_include_directories(fuzz_seeds PRIVATE ${PROJECT_SOURCE_DIR})
  foreach(name IN LISTS names)
    target_link_libraries(fuzz_seeds PRIVATE ${name}_seed_objects)
  endforeach()
endfunction()
