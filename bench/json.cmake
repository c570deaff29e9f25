# Parse and write throughput of base::json against nlohmann::json and RapidJSON on one document.
if(TARGET base_json)
  add_executable(json_bench ${CMAKE_CURRENT_LIST_DIR}/json_bench.cc)
  target_link_libraries(json_bench PRIVATE base_json benchmark::benchmark)
  target_include_directories(json_bench PRIVATE ${PROJECT_SOURCE_DIR})
endif()
