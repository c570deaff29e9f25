if(TARGET publicworks_etender)
  varnestra_fuzz(etender_fuzz
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/etender_fuzz.cc
    DEPS publicworks_etender
    CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/etender)
endif()
