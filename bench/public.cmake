# A member's GET through the public-origin router beside the loopback pipeline's for the same
# route, in one run. Needs a migrated database: bench/public.sh starts one.
if(TARGET varnestra_api_app)
  varnestra_program(public_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/public_bench.cc
    DEPS varnestra_api_app base_http base_pg base_uuid platform_auth platform_companyconnection
      platform_localadmin platform_members platform_publicruntime quoteaccess varnestraproduct
      benchmark::benchmark)
endif()
