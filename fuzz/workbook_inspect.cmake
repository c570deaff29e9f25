if(TARGET publicworks_workbook)
  varnestra_fuzz(workbook_inspect_fuzz
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/workbook_inspect_fuzz.cc
    DEPS publicworks_workbook
    CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/workbook_inspect)
endif()
