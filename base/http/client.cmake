varnestra_library(base_http_client
  SOURCES client.cc
  DEPS base_http
  PRIVATE_DEPS PkgConfig::LIBCURL)

varnestra_test(base_http_client_test
  SOURCES client_test.cc
  DEPS base_http_client base_http_server testing_tls Threads::Threads)
