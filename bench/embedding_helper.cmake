# EMBED round trips through the helper's pipes beside the bare session Run of the same tensors.
if(TARGET varnestra-embedding-helper)
  add_executable(embedding_helper_bench ${CMAKE_CURRENT_LIST_DIR}/embedding_helper_bench.cc
                 ${PROJECT_SOURCE_DIR}/native/embedding-helper/model_session.cc)
  target_link_libraries(embedding_helper_bench PRIVATE embedding_helper_frames onnxruntime
                        testing_onnx_model benchmark::benchmark)
  target_include_directories(embedding_helper_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(embedding_helper_bench PRIVATE
    VARNESTRA_EMBEDDING_HELPER="$<TARGET_FILE:varnestra-embedding-helper>")
  set_target_properties(embedding_helper_bench PROPERTIES
    BUILD_RPATH "${VARNESTRA_ONNXRUNTIME_DIR}/lib")
  add_dependencies(embedding_helper_bench varnestra-embedding-helper)
endif()
