# Signed sibling batches and envelopes in, beside the case ledger's own import and a bare decode
# and signature check. Needs a migrated database: bench/sibling_intake.sh starts one.
if(TARGET executionbilling AND TARGET testing_fakes)
  varnestra_program(sibling_intake_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/sibling_intake_bench.cc
    DEPS executionbilling executionbilling_ledger quoteaccess platform_members
      platform_localtransfer_authority platform_localtransfer_receipt
      platform_localtransfer_verification testing_fakes testing_tls base_crypto base_encoding
      base_json base_pg base_timeutil base_uuid benchmark::benchmark)
endif()
