# The autosave of a large quote draft through the draft store, beside Calculate alone on the same
# document and one database round trip. Needs a migrated database: bench/draft_autosave.sh starts
# one.
if(TARGET varnestras_draft AND TARGET platform_members)
  varnestra_program(draft_autosave_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/draft_autosave_bench.cc
    DEPS varnestras_draft varnestras_calculation quoteaccess platform_members platform_auth base_http base_pg
      base_timeutil base_uuid benchmark::benchmark)
endif()
