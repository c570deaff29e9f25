# Inspect of a budget workbook of 1,000,000 non-empty cells: time and peak resident size, beside
# LibreOffice's headless conversion of the same file to CSV when soffice is installed
# (bench/workbook.sh installs it).
if(TARGET publicworks_workbook AND TARGET publicworks_workbook_budgettest)
  varnestra_program(workbook_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/workbook_bench.cc
    DEPS publicworks_workbook publicworks_workbook_budgettest base_xlsxtest base_ziptest)
endif()
