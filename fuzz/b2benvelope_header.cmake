varnestra_fuzz(b2benvelope_header_fuzz
  SOURCES b2benvelope_header_fuzz.cc
  DEPS platform_b2b_envelope
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/b2benvelope_header)
