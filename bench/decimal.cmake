# Exact decimal division and multiplication beside Boost's 50-digit decimal float.
if(TARGET base_decimal)
  varnestra_program(decimal_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/decimal_bench.cc
    DEPS base_decimal Boost::headers benchmark::benchmark)
  # g++ 12 at -O2 reports false -Wrestrict overlaps inside std::string, here from cpp_dec_float.
  target_compile_options(decimal_bench PRIVATE -Wno-restrict)
endif()
