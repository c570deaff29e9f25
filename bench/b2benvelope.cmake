# Seal and open of a 25 MiB envelope beside libsodium's bare XChaCha20-Poly1305 of the same bytes.
if(TARGET platform_b2b_envelope)
  varnestra_program(b2benvelope_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/b2benvelope_bench.cc
    DEPS platform_b2b_envelope base_crypto PkgConfig::SODIUM benchmark::benchmark)
endif()
