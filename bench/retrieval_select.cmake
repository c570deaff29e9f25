# Select over 2,000 published item references (INDEXED_HYBRID_RETRIEVAL, every vector stored, an
# embedder that answers at once) beside the bare SELECT of the stored vectors that Load runs.
# Needs a migrated database: bench/retrieval_select.sh starts one.
if(TARGET retrieval)
  varnestra_program(retrieval_select_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/retrieval_select_bench.cc
    DEPS retrieval base_pg base_uuid benchmark::benchmark)
endif()
