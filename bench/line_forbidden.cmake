# The forbidden-answer-content check on 64 KiB texts beside RE2's bare scan of its five patterns.
if(TARGET lineinquirysync)
  varnestra_program(line_forbidden_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/line_forbidden_bench.cc
    DEPS lineinquirysync PkgConfig::RE2 benchmark::benchmark)
  # RE2's pkg-config flags carry -pthread, whose _REENTRANT makes GCC refuse the precompiled header
  # that the other benchmarks' syntax-only passes share (bench/CMakeLists.txt).
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/line_forbidden_bench.cc
    PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
endif()
