varnestra_fuzz(decimal_parse_fuzz
  SOURCES decimal_parse_fuzz.cc
  DEPS base_decimal
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/decimal_parse)
