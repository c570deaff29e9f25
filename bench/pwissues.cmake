# An issues page of a budget import whose stored preview holds 100,000 detail rows and 10,000
# issues, through the route's handler, beside the bare SELECT of the same page. Needs a migrated
# database: bench/pwissues.sh starts one.
if(TARGET publicworks_workbook)
  varnestra_program(pwissues_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/pwissues_bench.cc
    DEPS publicworks_workbook quoteaccess platform_members platform_auth base_http base_pg
      base_timeutil base_uuid benchmark::benchmark)
endif()
