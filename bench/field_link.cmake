# A 500-record field-report batch over the local field link beside the same batch as
# IMPORT_REPORTS on the loopback API. Needs root (a network namespace) and a migrated database:
# bench/field_link.sh starts one.
if(TARGET executionbilling)
  varnestra_program(field_link_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/field_link_bench.cc
    DEPS executionbilling quoteaccess platform_members platform_auth base_http base_json base_pg
      base_timeutil base_uuid benchmark::benchmark)
endif()
