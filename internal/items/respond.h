// Package-private: what the three catalogue handlers share. The envelope ({"data": …} or
// {"error": {"status", "code"}}), the one mapping of store errors to statuses and codes, the
// strict body decoder, path and query values, and the JSON form of every value the catalogue
// sends, written as it goes so that a list never has to be held whole.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "base/http/json_list.h"
#include "base/http/response.h"
#include "base/json/decode.h"
#include "base/json/writer.h"
#include "base/uuid/uuid.h"
#include "internal/items/store.h"

namespace items {

// Catalogue bodies are a few members each; the catalogue editor's bulk save carries up to
// thousands of rows.
inline constexpr std::size_t kMaxBodyBytes = 1 << 20;
inline constexpr std::size_t kMaxBulkBodyBytes = 16 << 20;

using WriteData = std::function<void(base::json::Writer&)>;

void writeManagementError(base::http::ResponseWriter& w, int status, std::string_view code);
// Without err: status and {"data": <what data writes>}. With it: the error's status and code.
void writeManagementData(base::http::ResponseWriter& w, const WriteData& data,
                         const base::Error& err, int status);
// {"data":{key: id}} with status, or id's error.
void writeIdData(base::http::ResponseWriter& w, std::string_view key,
                 const base::Result<base::uuid::Uuid>& id, int status);
// Maps a store error the same way writeManagementData does.
void writeStoreError(base::http::ResponseWriter& w, const base::Error& err);

// Reads at most max_bytes of body as exactly one JSON value and hands it to decode; false when
// the body is too long, is not one JSON value or decode fails.
bool decodeManagement(base::http::Request& req, std::size_t max_bytes,
                      const std::function<base::Error(const base::json::Value&)>& decode);

// A member decoder that writes into out (for ObjectDecoder::OptionalWith: absent or null leave
// out as it was, so every member reads as Go's encoding/json would read it).
template <typename T>
base::json::MemberFn Into(T& out) {
  return [&out](const base::json::Value& v, const std::string& path) {
    return base::json::DecodeInto(v, path, out);
  };
}

// A path value that must be a UUID when present: nullopt for a malformed one; an inner nullopt
// when it is absent, empty or the nil UUID.
std::optional<std::optional<base::uuid::Uuid>> PathUuid(const base::http::Request& req,
                                                        std::string_view name);
// The first value of key in the query, decoded as a form value ("" when absent).
std::string QueryValue(std::string_view raw_query, std::string_view key);

// Streams {"data":[…]} a row at a time: nothing goes out until a few kilobytes have gathered, so
// a list that fails early still answers with an error; once output has begun, a failure cuts
// the answer short (base::http::JsonListStream).
class ListWriter {
 public:
  explicit ListWriter(base::http::ResponseWriter& w) : w_(w), list_(w) {}
  // Appends one element, written by fn.
  base::Error Add(const std::function<void(base::json::Writer&)>& fn);
  // Closes the list and sends what is left.
  void Finish();
  // Answers err instead, if nothing has gone out yet; otherwise logs it.
  void Fail(const base::Error& err);

 private:
  base::http::ResponseWriter& w_;
  base::http::JsonListStream list_;
};

void PutItem(base::json::Writer& out, const Item& item);
void PutManagementRow(base::json::Writer& out, const ManagementRow& row);
void PutPriceChange(base::json::Writer& out, const PriceChange& change);
void PutItemPhoto(base::json::Writer& out, const ItemPhoto& photo);
void PutClassificationTree(base::json::Writer& out, const ClassificationTree& tree);

}  // namespace items
