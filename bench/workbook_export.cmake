# The general and the four-sheet budget workbook of a 5,000-line quote with its unit price
# analyses, through the export writers, beside libxlsxwriter writing the same cells.
if(TARGET workbookexport AND TARGET publicworks_export AND TARGET PkgConfig::XLSXWRITER)
  varnestra_program(workbook_export_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/workbook_export_bench.cc
    DEPS workbookexport publicworks_export base_decimal base_fsutil base_timeutil base_xlsx base_xml base_zip
      PkgConfig::XLSXWRITER benchmark::benchmark)
endif()
