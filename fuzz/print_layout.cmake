if(TARGET printdesign)
  varnestra_fuzz(print_layout_fuzz
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/print_layout_fuzz.cc
    DEPS printdesign base_json
    CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/print_layout)
endif()
