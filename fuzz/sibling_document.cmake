varnestra_fuzz(sibling_document_fuzz
  SOURCES sibling_document_fuzz.cc
  DEPS executionbilling
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/sibling_document)
