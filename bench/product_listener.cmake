# The product listener's accept-to-ready latency (its checks and the confined helper) beside a bare
# Wrap of an accepted socket and a bare posix_spawn of the same helper. Needs root (a network
# namespace) and a migrated database: bench/product_listener.sh starts one.
if(TARGET executionbilling AND TARGET testing_fakes AND TARGET testing_database)
  varnestra_program(product_listener_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/product_listener_bench.cc
    DEPS executionbilling base_crypto platform_standin platform_auth platform_members quoteaccess
      testing_database testing_fakes testing_tls base_encoding base_fsutil platform_machinetransfer_markers
      platform_localtransfer_pairing platform_localtransfer_isolatedio base_http_client
      base_timeutil GTest::gtest)
  target_compile_definitions(product_listener_bench PRIVATE
    TRANSFER_IO_PATH="$<TARGET_FILE:varnestra-transfer-io>")
  add_dependencies(product_listener_bench varnestra-transfer-io)
endif()
