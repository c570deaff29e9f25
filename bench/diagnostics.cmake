# eTender diagnostics at their full limits beside libxml2's bare parse of the same two files.
if(TARGET platform_pcces_diagnostics)
  varnestra_program(diagnostics_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/diagnostics_bench.cc
    DEPS platform_pcces_diagnostics PkgConfig::LIBXML2 benchmark::benchmark)
endif()
