# The HTTP load run: http.sh drives http_bench_server and a plain nginx with wrk.
if(TARGET base_http_server)
  varnestra_program(http_bench_server
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_bench_server.cc
    DEPS base_http_server)
endif()
