# 16 MiB through two wrapped connections on a veth pair in a network namespace, beside the bare
# sockets; the launch-to-marker latency of Wrap beside a bare posix_spawn of the same helper.
if(TARGET platform_localtransfer_isolatedio)
  varnestra_program(isolated_transfer_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/isolated_transfer_bench.cc
    DEPS platform_localtransfer_isolatedio base_proc base_timeutil)
  target_compile_definitions(isolated_transfer_bench PRIVATE
    TRANSFER_IO_PATH="$<TARGET_FILE:varnestra-transfer-io>")
  add_dependencies(isolated_transfer_bench varnestra-transfer-io)
endif()
