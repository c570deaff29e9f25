# A 16 MiB direct transfer between two processes over loopback, every step revalidated with the
# fake authority, beside a bare loopback TCP copy of the same bytes and bare HTTPS round trips
# (libcurl alone) to the same authority.
if(TARGET platform_localtransfer_stream AND TARGET testing_fakes)
  varnestra_program(direct_transfer_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/direct_transfer_bench.cc
    DEPS platform_localtransfer_stream platform_localtransfer_securechannel
    platform_localtransfer_authority testing_fakes testing_tls base_crypto base_encoding base_json
    base_timeutil PkgConfig::LIBCURL)
endif()
