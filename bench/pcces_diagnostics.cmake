# eTender diagnostics at their full limits through the handler and the PostgreSQL store, beside
# Analyze alone and the statements' own floors. Needs a migrated database:
# bench/pcces_diagnostics.sh starts one.
if(TARGET platform_pcces_diagnostics)
  varnestra_program(pcces_diagnostics_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/pcces_diagnostics_bench.cc
    DEPS platform_pcces_diagnostics platform_auth base_http base_pg base_uuid benchmark::benchmark)
endif()
