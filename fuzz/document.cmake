if(TARGET varnestras_calculation AND TARGET varnestras_document)
  varnestra_fuzz(document_fuzz
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/document_fuzz.cc
    DEPS varnestras_calculation varnestras_document
    CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/document)
endif()
