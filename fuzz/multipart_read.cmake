varnestra_fuzz(multipart_read_fuzz
  SOURCES multipart_read_fuzz.cc
  DEPS base_http
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/multipart_read)
