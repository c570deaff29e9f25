# The public-works budget export of a 99,993-node tree end to end (projection, readiness, write,
# read-back) with its peak resident size, beside the recogniser's bare inspection of the same bytes.
if(TARGET publicworks_export AND TARGET workbookexport)
  varnestra_program(pcces_export_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/pcces_export_bench.cc
    DEPS publicworks_export publicworks_workbook workbookexport varnestras_calculation)
endif()
