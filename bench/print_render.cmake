# ValidateSpec and RenderSpec of each built-in print preset.
if(TARGET printdesign)
  varnestra_program(print_render_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/print_render_bench.cc
    DEPS printdesign benchmark::benchmark)
  # g++ 12 at -O2 reports false -Wrestrict overlaps inside std::string concatenation.
  target_compile_options(print_render_bench PRIVATE -Wno-restrict)
endif()
