// A {"data":[…]} answer sent in chunks as its elements come, for lists too long to hold whole.
// Nothing goes out until a chunk has gathered, so a list that fails early can still answer with
// its error; once output has begun, a failure can only cut the body short. The list does that
// itself: one that goes out of scope after it started without Finish gives its response up
// (ResponseWriter::Abandon), so that however its handler leaves, the client never takes part of
// the list for the whole.
//
// Not safe for concurrent use: one handler writes one list.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "base/http/response.h"

namespace base::http {

class JsonListStream {
 public:
  explicit JsonListStream(ResponseWriter& w, std::size_t chunk_bytes = 64 << 10);
  ~JsonListStream();
  JsonListStream(const JsonListStream&) = delete;
  JsonListStream& operator=(const JsonListStream&) = delete;

  // Appends one element, whose JSON text append writes onto the end of the pending chunk (which
  // spares large elements a copy); sends the chunk once it is full. The writer's error, if any.
  Error Add(const std::function<void(std::string& out)>& append);
  Error Add(std::string_view element);
  // Closes the list and sends what is left, with the API headers and 200 when nothing went yet.
  void Finish();
  // True once the header and the first bytes have gone out.
  bool started() const noexcept { return started_; }

 private:
  Error Send();

  ResponseWriter& w_;
  const std::size_t chunk_bytes_;
  std::string pending_;
  std::size_t count_ = 0;
  bool started_ = false;
  bool finished_ = false;
};

}  // namespace base::http
