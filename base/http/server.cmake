varnestra_library(base_http_server
  SOURCES server.cc server_exchange.cc request_parser.cc
  DEPS base_http
  PRIVATE_DEPS base_memory Boost::headers PkgConfig::OPENSSL fmt::fmt Threads::Threads)
varnestra_test(base_http_server_test
  SOURCES server_test.cc
  DEPS base_http_server PkgConfig::OPENSSL)
# Hundreds of stalled clients with one-second bounds: run alone, so other tests' load cannot
# decide them.
set_tests_properties(base_http_server_test PROPERTIES RUN_SERIAL TRUE)
# The Beast server alone takes most of a minute to compile; kept out of the unity batch, an edit
# of it or of its neighbours recompiles one of the two, not both.
set_source_files_properties(server.cc PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
