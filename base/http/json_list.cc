/*
 * Gathers list elements in a pending buffer and writes it out whenever it reaches the chunk size.
 * The first send also writes the head and the opening of the object, so the status is fixed from
 * then on.
 */
#include "base/http/json_list.h"

#include "base/http/json_response.h"

namespace base::http {

JsonListStream::JsonListStream(ResponseWriter& w, std::size_t chunk_bytes)
    : w_(w), chunk_bytes_(chunk_bytes) {}

JsonListStream::~JsonListStream() {
  if (started_ && !finished_) w_.Abandon();
}

Error JsonListStream::Add(const std::function<void(std::string& out)>& append) {
  // The count runs over the whole list, not the chunk, so a chunk after the first begins with its
  // comma.
  if (count_++ > 0) pending_ += ',';
  append(pending_);
  return pending_.size() >= chunk_bytes_ ? Send() : Error();
}

Error JsonListStream::Add(std::string_view element) {
  return Add([element](std::string& out) { out += element; });
}

void JsonListStream::Finish() {
  finished_ = true;
  pending_ += "]}\n";
  (void)Send();
}

Error JsonListStream::Send() {
  if (!started_) {
    WriteJsonHead(w_, 200);
    pending_.insert(0, "{\"data\":[");
    started_ = true;
  }
  Error err = w_.Write(pending_);
  // Kept at its size: the next chunk is likely as large.
  pending_.clear();
  return err;
}

}  // namespace base::http
