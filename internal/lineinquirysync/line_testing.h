// Gateway records for the package's tests: RFQs built in code, and the same as the JSON the
// gateway sends, so that one fixture feeds both the client and the import.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json/writer.h"
#include "base/timeutil/rfc3339.h"
#include "base/uuid/uuid.h"
#include "internal/lineinquirysync/gateway_client.h"

namespace lineinquirysync::testing {

// Repeats one character 64 times behind the prefix, 71 characters in all, so 'A' and 'B' give two
// distinct source hashes without hashing anything.
inline std::string SourceHash(char digit) { return "sha256:" + std::string(64, digit); }

// Counts from a fixed instant, not the clock, so times repeat between runs: At(2) is Unix second
// 1'800'000'120.
inline base::Time At(int minute) {
  return base::Time::FromUnixSeconds(1'800'000'000 + 60 * minute);
}

// The default id is evaluated anew at each call; pass one to send the same message twice.
inline Message Text(std::string text, int minute, std::string id = base::uuid::NewV4().ToString()) {
  return {.ID = std::move(id), .Kind = "TEXT", .Text = std::move(text), .ReceivedAt = At(minute)};
}

inline Message File(int minute, std::string id = base::uuid::NewV4().ToString()) {
  return {.ID = std::move(id), .Kind = "FILE", .Text = std::nullopt, .ReceivedAt = At(minute)};
}

// rfq_id must be the ID of the RFQ that will hold the attachment, as the download path embeds it.
// NewRFQ adds no attachments, so the caller appends this one.
inline Attachment AttachmentOf(const std::string& rfq_id, std::string name = "site.jpg") {
  Attachment a;
  a.ID = base::uuid::NewV4().ToString();
  a.FileName = std::move(name);
  a.MediaType = "image/jpeg";
  a.ContentLength = 1024;
  a.ContentHash = std::string(64, 'A');
  a.DownloadURL = "/api/line-sync/v1/rfqs/" + rfq_id + "/attachments/" + a.ID;
  return a;
}

inline RFQ NewRFQ(std::vector<Message> messages, char hash = 'A',
                  std::string id = base::uuid::NewV4().ToString()) {
  RFQ r;
  r.ID = std::move(id);
  r.Source = "LINE";
  r.SourceHash = SourceHash(hash);
  r.LineAccountBindingID = "7c0b8f0e-5a7d-4c11-9a43-2b1f7d9e6a10";
  r.CustomerRef = "line-customer-1";
  r.AnswerSupported = true;
  r.State = "READY";
  r.Messages = std::move(messages);
  // Raw JSON text rather than plain strings: RFQJson pastes both in unquoted, so an empty string
  // here would break the document.
  r.ReferenceItemsSnapshot = "[]";
  r.AIProposal = "null";
  r.CreatedAt = At(0);
  r.UpdatedAt = At(0);
  return r;
}

// The RFQ as the gateway writes it.
inline std::string RFQJson(const RFQ& r) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("id").String(r.ID).Key("source").String(r.Source).Key("sourceHash").String(r.SourceHash);
  w.Key("lineAccountBindingId").String(r.LineAccountBindingID);
  w.Key("customerRef").String(r.CustomerRef).Key("answerSupported").Bool(r.AnswerSupported);
  w.Key("state").String(r.State).Key("messages").BeginArray();
  for (const Message& m : r.Messages) {
    w.BeginObject().Key("id").String(m.ID).Key("kind").String(m.Kind).Key("text");
    // A value must follow the open "text" key in both cases; a message from File has no text and
    // gets null.
    if (m.Text) {
      w.String(*m.Text);
    } else {
      w.Null();
    }
    w.Key("receivedAt").String(base::timeutil::FormatRfc3339Nano(m.ReceivedAt)).EndObject();
  }
  w.EndArray().Key("attachments").BeginArray();
  for (const Attachment& a : r.Attachments) {
    w.BeginObject().Key("id").String(a.ID).Key("fileName").String(a.FileName);
    w.Key("mediaType").String(a.MediaType).Key("contentLength").Int(a.ContentLength);
    w.Key("contentHash").String(a.ContentHash).Key("downloadUrl").String(a.DownloadURL);
    w.EndObject();
  }
  w.EndArray();
  // The outer object is still open here. The remaining members are appended by hand, each with its
  // leading comma, and the last append supplies the closing brace.
  std::string out = w.Drain();
  out += ",\"referenceItemsSnapshot\":" + r.ReferenceItemsSnapshot;
  out += ",\"aiProposal\":" + r.AIProposal;
  out += ",\"createdAt\":\"" + base::timeutil::FormatRfc3339Nano(r.CreatedAt) + "\"";
  out += ",\"updatedAt\":\"" + base::timeutil::FormatRfc3339Nano(r.UpdatedAt) + "\"}";
  return out;
}

}  // namespace lineinquirysync::testing
