varnestra_library(base_http
  SOURCES header.cc request.cc url.cc mux.cc httptest.cc
  DEPS base_errors base_context)

varnestra_test(base_http_test
  SOURCES mux_test.cc
  DEPS base_http)
