# ValidateSpec and RenderSpec of each built-in print preset.
if(TARGET printspec)
  varnestra_program(printspec_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/printspec_bench.cc
    DEPS printspec benchmark::benchmark)
  # g++ 12 at -O2 reports false -Wrestrict overlaps inside std::string concatenation.
  target_compile_options(printspec_bench PRIVATE -Wno-restrict)
endif()
