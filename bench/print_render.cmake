# ValidateSpec and RenderSpec of each built-in print preset.
if(TARGET printdesign)
  varnestra_program(print_render_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/print_render_bench.cc
    DEPS printdesign benchmark::benchmark)
endif()
