# Validation of a 5,000-line quote document against a compiled schema.
if(TARGET base_jsonschema)
  add_executable(jsonschema_bench ${CMAKE_CURRENT_LIST_DIR}/jsonschema_bench.cc)
  target_link_libraries(jsonschema_bench PRIVATE base_jsonschema benchmark::benchmark)
  target_include_directories(jsonschema_bench PRIVATE ${PROJECT_SOURCE_DIR})
endif()
