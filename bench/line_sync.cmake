# The first LINE import against the loopback gateway fake beside COPY of the same rows, and the
# result outbox claim over many finished rows beside an empty table. Needs migrated databases:
# bench/line_sync.sh starts a cluster with two.
if(TARGET lineinquirysync AND TARGET testing_fakes)
  varnestra_program(line_sync_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/line_sync_bench.cc
    DEPS lineinquirysync base_pg base_uuid base_timeutil testing_fakes testing_tls
      benchmark::benchmark)
endif()
