varnestra_library(base_http
  SOURCES header.cc request.cc url.cc mux.cc httptest.cc middleware.cc http_date.cc cookie.cc
    file_server.cc media_type.cc multipart.cc json_response.cc json_list.cc spill_buffer.cc
    content_disposition.cc spill_folder.cc route_table.cc response.cc
  DEPS base_errors base_context base_encoding base_json base_log base_strings base_fsutil)

varnestra_test(base_http_test
  SOURCES mux_test.cc middleware_test.cc cookie_test.cc file_server_test.cc multipart_test.cc
    httptest_test.cc json_response_test.cc content_disposition_test.cc url_test.cc
    route_table_test.cc
  DEPS base_http)
