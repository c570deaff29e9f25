varnestra_fuzz(http_request_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_request_fuzz.cc
  DEPS base_http_server
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/http_request)
