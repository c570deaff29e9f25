# One execution-billing case of 2,000 lines, 20,000 field reports, 200 estimates and 30 daily
# journals: a command, the view and the case list, each beside the bare statements on the same
# document bytes. Needs a migrated database: bench/execution_case.sh starts one.
if(TARGET executionbilling)
  varnestra_program(execution_case_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/execution_case_bench.cc
    DEPS executionbilling executionbilling_ledger quoteaccess platform_members base_json base_pg
      base_timeutil base_uuid benchmark::benchmark)
endif()
