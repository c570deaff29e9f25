# ccache with paths relative to the checkout, so a fresh clone in another folder hits the cache.
# pch_defines lets it cache translation units that use the tests' precompiled header (it cannot
# see the macros inside one); time_macros, so that __DATE__ or __TIME__ in a header we include
# does not make every unit that includes it a miss.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(launcher ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1
               CCACHE_SLOPPINESS=pch_defines,time_macros ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
endif()
