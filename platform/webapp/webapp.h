// The single-page web application's files from the folder VARNESTRA_WEB_DIR: real files as they
// are (through base::http's static file server: content types, conditional requests, ranges) and
// the start page "index.html" for every client-side route. Every file is resolved beneath the
// folder; no ".." or symlink reaches outside it. The handler sets no caching or security headers:
// the stage that calls it does.
//
// A WebApp is safe for concurrent use: its folder and start page are fixed when it is made.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "base/http/request.h"
#include "base/http/response.h"

namespace platform::webapp {

inline constexpr char kWebDirVariable[] = "VARNESTRA_WEB_DIR";

class WebApp {
 public:
  // Reads the start page from <web_dir>/index.html once; its later changes on disk do not change
  // the start page. Fails with "read web index: <cause>".
  static base::Result<WebApp> New(std::string web_dir);

  // GET and HEAD only (anything else: 405 with an empty body and no Allow). An existing regular
  // file is served as it is; "/index.html" redirects to "./"; names under "api/", "assets/" or
  // beginning with "health", and names whose last segment has an extension, answer 404 "404 page
  // not found"; every other path gets the start page as text/html.
  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& req) const;
  // A handler over a copy of this web application.
  base::http::Handler AsHandler() const;

  const std::string& index() const { return index_; }

 private:
  WebApp(std::string dir, std::string index, base::http::Handler files)
      : dir_(std::move(dir)), index_(std::move(index)), files_(std::move(files)) {}
  bool IsRegularFile(const std::string& name) const;

  std::string dir_;
  std::string index_;
  base::http::Handler files_;
};

// The web application of VARNESTRA_WEB_DIR, or nullopt when the variable is empty or unset (no
// web application is served). Fails with "load web application: read web index: <cause>".
base::Result<std::optional<WebApp>> LoadFromEnvironment();

}  // namespace platform::webapp
