# The general and the four-sheet budget workbook of a 5,000-line quote through our fixed-value
# writer, beside libxlsxwriter writing the same cells.
if(TARGET workbooks AND TARGET PkgConfig::XLSXWRITER)
  varnestra_program(workbook_export_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/workbook_export_bench.cc
    DEPS workbooks base_decimal base_xlsx PkgConfig::XLSXWRITER benchmark::benchmark)
  # g++ 12 at -O2 reports false -Wrestrict overlaps inside std::string concatenation.
  target_compile_options(workbook_export_bench PRIVATE -Wno-restrict)
endif()
