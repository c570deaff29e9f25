# One structured completion through the ledgered model client against the loopback fake
# provider, beside a bare client POST of the same bytes to the same fake. Needs a migrated
# database: bench/ai_ledger.sh starts one.
if(TARGET platform_ai AND TARGET testing_fakes)
  varnestra_program(ai_ledger_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ai_ledger_bench.cc
    DEPS platform_ai platform_product base_http_client base_pg base_uuid testing_fakes
      benchmark::benchmark)
endif()
