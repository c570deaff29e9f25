varnestra_fuzz(exchange_document_fuzz
  SOURCES exchange_document_fuzz.cc
  DEPS platform_localtransfer_receipt platform_localtransfer_verification
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/exchange_document)
