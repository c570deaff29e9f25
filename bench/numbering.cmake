# Display numbers of a 10,000-node quote tree.
if(TARGET varnestras_numbering)
  varnestra_program(numbering_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/numbering_bench.cc
    DEPS varnestras_numbering benchmark::benchmark)
endif()
