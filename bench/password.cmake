# The local administrator's password hashing beside libargon2 called directly.
if(TARGET platform_localadmin)
  varnestra_program(password_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/password_bench.cc
    DEPS platform_localadmin base_encoding PkgConfig::ARGON2 benchmark::benchmark)
endif()
