# cloudflared's Start on a fake that writes its PID file at once, beside the bare fork, exec and
# wait of the same fake, in one run.
if(TARGET platform_companyconnection AND TARGET varnestraproduct)
  varnestra_program(cloudflared_start_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/cloudflared_start_bench.cc
    DEPS platform_companyconnection varnestraproduct base_proc benchmark::benchmark)
endif()
