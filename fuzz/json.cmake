if(TARGET base_json)
  varnestra_fuzz(json_fuzz
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_fuzz.cc
    DEPS base_json
    CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/json)
endif()
