# Routing through a product-sized ServeMux, and multipart upload parsing throughput.
if(TARGET base_http)
  varnestra_program(mux_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/mux_bench.cc
    DEPS base_http benchmark::benchmark)
endif()
