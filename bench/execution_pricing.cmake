# Execution billing's automatic pricing, report import and estimate workbook, each beside its
# floor in the same run: SUBMIT_ESTIMATE of 100 allocations on a case of 50,000 reports beside
# one allocation, a 10 MiB IMPORT_REPORTS of 500 records beside the bare decode and canonical
# hash of the batch, and the estimate workbook of 200 estimates beside the writer's same cells.
if(TARGET executionbilling_ledger)
  varnestra_program(execution_pricing_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/execution_pricing_bench.cc
    DEPS executionbilling_ledger workbooks base_json base_crypto base_decimal base_uuid
      benchmark::benchmark)
endif()
