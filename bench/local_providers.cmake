# The routing gateway's adapter beside the OpenAI-compatible one against the same loopback fake,
# and a one-shot local agent call beside a bare spawn of the same fake agent.
if(TARGET platform_ai AND TARGET testing_fakes AND TARGET fake_agy)
  varnestra_program(local_providers_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/local_providers_bench.cc
    DEPS platform_ai platform_product base_http_client base_proc testing_fakes
      benchmark::benchmark)
  add_dependencies(local_providers_bench fake_agy)
  target_compile_definitions(local_providers_bench PRIVATE
    FAKE_AGY_PATH="$<TARGET_FILE:fake_agy>")
endif()
