# The start of an inquiry decomposition on a large catalogue and history, beside the bare SELECTs
# it rests on (through psql), and its peak memory beside what it must hold. Needs a migrated
# database: bench/inquiry_start.sh starts one.
if(TARGET ai)
  varnestra_program(inquiry_start_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/inquiry_start_bench.cc
    DEPS ai platform_auth base_http base_json base_pg base_uuid benchmark::benchmark)
endif()
