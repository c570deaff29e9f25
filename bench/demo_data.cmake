# The first setup with and without the demonstration, the removal preview on 100,000 quote
# versions beside one count over the same walk, and the reset of a full installation. Needs a
# migrated database: bench/demo_data.sh starts one.
if(TARGET initialdata AND TARGET platform_localadmin)
  varnestra_program(demo_data_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/demo_data_bench.cc
    DEPS initialdata platform_localadmin base_pg benchmark::benchmark)
endif()
