# The overhead of an idempotency record (claim and completion) on a small mutation, beside the
# same mutation without one. Needs a migrated database: bench/idempotency.sh starts one.
if(TARGET idempotency AND TARGET audit)
  varnestra_program(idempotency_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/idempotency_bench.cc
    DEPS idempotency audit base_pg base_json base_timeutil base_uuid benchmark::benchmark)
endif()
