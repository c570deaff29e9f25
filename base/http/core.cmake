varnestra_library(base_http
  SOURCES header.cc request.cc
  DEPS base_errors base_context)
