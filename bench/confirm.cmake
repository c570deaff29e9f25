# The confirmation of a budget import at 10,000, 80,000 and 100,000 detail rows, beside the bare COPY of
# its node mappings. Needs a migrated database: bench/confirm.sh starts one.
if(TARGET publicworks_workbook AND TARGET customers AND TARGET varnestras_draft)
  varnestra_program(confirm_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/confirm_bench.cc
    DEPS publicworks_workbook publicworks customers varnestras_draft quoteaccess platform_members
    base_crypto base_pg base_timeutil base_uuid benchmark::benchmark)
endif()
