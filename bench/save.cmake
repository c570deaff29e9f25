# The save of a 5,000-line draft as a quote version, end to end through the save route's handler
# and one committed transaction, beside Calculate alone on the same document. Needs a migrated
# database: bench/save.sh starts one.
if(TARGET varnestras_save)
  varnestra_program(save_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/save_bench.cc
    DEPS varnestras_save varnestras_calculation base_http base_pg base_timeutil base_uuid
      platform_auth benchmark::benchmark)
endif()
