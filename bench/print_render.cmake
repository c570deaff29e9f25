# ValidateSpec and RenderSpec of each built-in print preset.
if(TARGET printspec)
  varnestra_program(print_render_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/print_render_bench.cc
    DEPS printspec benchmark::benchmark)
  # g++ 12 at -O2 reports false -Wrestrict overlaps inside std::string concatenation.
  target_compile_options(print_render_bench PRIVATE -Wno-restrict)
endif()
