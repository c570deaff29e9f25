varnestra_library(base_http_server
  SOURCES server.cc server_exchange.cc request_parser.cc
  DEPS base_http
  PRIVATE_DEPS Boost::headers PkgConfig::OPENSSL fmt::fmt Threads::Threads)
varnestra_test(base_http_server_test
  SOURCES server_test.cc
  DEPS base_http_server PkgConfig::OPENSSL)
