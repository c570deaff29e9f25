// Cost of one ServeMux dispatch over a route table the size of the product's API (literal,
// wildcard, tail and 405 outcomes), and bytes per second of the multipart reader on an upload
// held in memory.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/http/httptest.h"
#include "base/http/multipart.h"
#include "base/http/mux.h"

namespace {

using base::http::NewRequest;
using base::http::Request;
using base::http::ResponseRecorder;
using base::http::ResponseWriter;

// Measures route matching and multipart parsing in memory, with no sockets. BuildTable registers
// 72 patterns, seven for each of ten resources and two more, with handlers that do nothing, so
// BM_MuxDispatch times the mux and the response recorder. BM_MultipartUpload builds one body
// before its loop and parses it again in each iteration.
void BuildTable(base::http::ServeMux& mux) {
  const char* kResources[] = {"customers", "items",   "quote-drafts", "quotes",  "projects",
                              "invoices",  "members", "companies",    "exports", "templates"};
  auto noop = [](ResponseWriter&, Request&) {};
  for (const char* r : kResources) {
    std::string base = std::string("/api/v1/") + r;
    (void)mux.Handle("GET " + base, noop);
    (void)mux.Handle("POST " + base, noop);
    (void)mux.Handle("GET " + base + "/{id}", noop);
    (void)mux.Handle("PATCH " + base + "/{id}", noop);
    (void)mux.Handle("DELETE " + base + "/{id}", noop);
    (void)mux.Handle("POST " + base + "/{id}/save", noop);
    (void)mux.Handle("GET " + base + "/{id}/files/{path...}", noop);
  }
  (void)mux.Handle("/static/", noop);
  (void)mux.Handle("GET /{$}", noop);
}

void BM_MuxDispatch(benchmark::State& state) {
  static const std::vector<std::pair<std::string, std::string>> kRequests = {
      {"GET", "/api/v1/templates"},
      {"POST", "/api/v1/quote-drafts/0b7c2f9e/save"},
      {"GET", "/api/v1/exports/17/files/2026/12/report.xlsx"},
      {"PUT", "/api/v1/items/42"},
  };
  base::http::ServeMux mux;
  BuildTable(mux);
  const auto& [method, target] = kRequests[static_cast<size_t>(state.range(0))];
  base::http::TestRequest req = NewRequest(method, target);
  for (auto _ : state) {
    ResponseRecorder rec;
    // The request is reused, so values captured in the last round are removed before the next
    // match.
    req.path_values.clear();
    mux.ServeHTTP(rec, req);
    benchmark::DoNotOptimize(rec.code());
  }
}
BENCHMARK(BM_MuxDispatch)->DenseRange(0, 3);

void BM_MultipartUpload(benchmark::State& state) {
  std::string content(static_cast<size_t>(state.range(0)), 'q');
  // A CRLF every 1,000 bytes, 66 of them in 64 KiB, gives the reader false starts of the boundary,
  // which itself follows a CRLF.
  for (size_t i = 0; i < content.size(); i += 1000) content.replace(i, 2, "\r\n");
  std::string body =
      "--bnd\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.bin\"\r\n\r\n" + content +
      "\r\n--bnd--\r\n";
  for (auto _ : state) {
    // A new request each time, so every parse starts with an unread body; making it is part of the
    // time.
    base::http::TestRequest req = NewRequest("POST", "/upload", body);
    req.header.Set("Content-Type", "multipart/form-data; boundary=bnd");
    base::http::MultipartOptions opts;
    opts.memory_limit = body.size();  // measure parsing, not the temporary file
    auto form = base::http::ReadMultipartForm(req, opts);
    benchmark::DoNotOptimize(form);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_MultipartUpload)->Arg(64 * 1024)->Arg(1024 * 1024);

}  // namespace

BENCHMARK_MAIN();
