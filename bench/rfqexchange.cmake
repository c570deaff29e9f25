# The RFQ import of a 20 MiB document beside base::json's parse of it, and the reply export of a
# 5,000-line quote (first and stored) beside the history Get of the version. Needs a migrated
# database: bench/rfqexchange.sh starts one.
if(TARGET rfqexchange)
  varnestra_program(rfqexchange_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/rfqexchange_bench.cc
    DEPS rfqexchange varnestras_history quoteaccess platform_members base_json base_pg
      base_timeutil base_uuid benchmark::benchmark)
endif()
