# Validation, calculation and serialisation of a 5,000-line quote document.
if(TARGET varnestras_document AND TARGET varnestras_calculation)
  varnestra_program(document_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/document_bench.cc
    DEPS varnestras_calculation varnestras_document benchmark::benchmark)
endif()
