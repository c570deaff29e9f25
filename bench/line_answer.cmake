# A "REVIEW_REQUIRED" sync run with one eligible RFQ (two model calls through a model that
# answers at once) beside the same run in "DISABLED" mode, and the claims of the answer outbox and
# of the trigger queue over 100,000 finished rows beside empty tables. Needs migrated databases:
# bench/line_answer.sh starts a cluster with two.
if(TARGET lineinquirysync AND TARGET testing_fakes)
  varnestra_program(line_answer_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/line_answer_bench.cc
    DEPS lineinquirysync base_json base_pg base_uuid base_timeutil testing_fakes testing_tls
      benchmark::benchmark)
endif()
