# eTender inspection of a 20 MiB budget beside libxml2's bare parse of the same file.
if(TARGET publicworks_etender)
  varnestra_program(etender_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/etender_bench.cc
    DEPS publicworks_etender PkgConfig::LIBXML2 benchmark::benchmark)
endif()
