# The answer harness's canonical JSON hash beside base::json's compact writer of the same value.
if(TARGET llmharness)
  add_executable(harness_bench ${CMAKE_CURRENT_LIST_DIR}/harness_bench.cc)
  target_link_libraries(harness_bench PRIVATE llmharness base_crypto base_json benchmark::benchmark)
  target_include_directories(harness_bench PRIVATE ${PROJECT_SOURCE_DIR})
endif()
