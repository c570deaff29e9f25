varnestra_fuzz(base64_decode_fuzz
  SOURCES base64_decode_fuzz.cc
  DEPS base_encoding base_strings
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/base64_decode)
