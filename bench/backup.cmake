# The fingerprint of one large table, for bench/backup.sh (a program of its own, not a *_bench
# binary: it needs the database that the script starts).
if(TARGET platform_schema_platformdb)
  varnestra_program(backup_fingerprint_probe
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/backup_fingerprint_probe.cc
    DEPS platform_schema_platformdb base_pg base_proc)
endif()
