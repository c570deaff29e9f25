# Uploaded eTender files and code dictionaries reach the diagnostics' tree reader and analysis.
if(TARGET platform_pcces_diagnostics)
  varnestra_fuzz(diagnostics_fuzz
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/diagnostics_fuzz.cc
    DEPS platform_pcces_diagnostics
    CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/diagnostics ${CMAKE_CURRENT_SOURCE_DIR}/corpus/etender)
endif()
