varnestra_fuzz(release_envelope_fuzz
  SOURCES release_envelope_fuzz.cc
  DEPS platform_softwareupdate platform_product
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/release_envelope)
