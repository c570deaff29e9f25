varnestra_fuzz(rfc3339_parse_fuzz
  SOURCES rfc3339_parse_fuzz.cc
  DEPS base_timeutil
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/rfc3339_parse)
