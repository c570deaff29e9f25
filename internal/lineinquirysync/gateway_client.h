// The client of the maker's LINE sync gateway: list the RFQs waiting for this installation,
// acknowledge one once it is recorded, report a ready quote, report a reviewed answer. Every
// request is checked before it is sent and every answer decoded strictly and checked against the
// request that caused it; one broken rule refuses the whole answer, so a caller never sees part of
// one. The bearer credential goes into the Authorization header and nowhere else.
//
// A Client is immutable after NewClient and safe for concurrent use; each call is one exchange.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/http/client.h"
#include "base/timeutil/time.h"

namespace lineinquirysync {

inline const base::Error ErrInvalidRequest = base::Sentinel("line sync request is invalid");
inline const base::Error ErrUnavailable = base::Sentinel("line sync service unavailable");
inline const base::Error ErrMalformedResponse = base::Sentinel("line sync response is invalid");

// The gateway's own refusal: the HTTP status and its error code. Carried as the detail of the
// error that GatewayErrorOf returns.
struct GatewayError {
  int Status = 0;
  std::string Code;
};
// "line sync gateway error: <code>" carrying g.
base::Error NewGatewayError(GatewayError g);
// The refusal err carries, or null.
const GatewayError* AsGatewayError(const base::Error& err);

// 0001-01-01T00:00:00Z, the time the gateway sends for "none".
inline constexpr base::Time kZeroTime = base::Time::FromUnixSeconds(-62'135'596'800);

struct Message {
  std::string ID;
  std::string Kind;                 // "TEXT" or "FILE"
  std::optional<std::string> Text;  // set exactly for TEXT
  base::Time ReceivedAt = kZeroTime;
};

struct Attachment {
  std::string ID;
  std::string FileName;
  std::string MediaType;
  std::int64_t ContentLength = 0;
  std::string ContentHash;
  std::string DownloadURL;
};

// One conversation the gateway offers, with its content version SourceHash.
struct RFQ {
  std::string ID;
  std::string Source;
  std::string SourceHash;
  std::string LineAccountBindingID;
  std::string CustomerRef;
  bool AnswerSupported = false;
  std::string State;
  std::vector<Message> Messages;
  std::vector<Attachment> Attachments;
  // Kept as the JSON text received: checked for shape only, never read.
  std::string ReferenceItemsSnapshot;  // an array
  std::string AIProposal;              // "null" or an object; empty when the member was absent
  base::Time CreatedAt = kZeroTime;
  base::Time UpdatedAt = kZeroTime;
};

struct Page {
  std::vector<RFQ> RFQs;
  std::optional<std::string> NextCursor;  // none at the end
};

struct AckRequest {
  std::string LocalInquiryID;
  std::string SourceHash;
};
struct AckResponse {
  std::string RFQID, SourceHash, LocalInquiryID;
  base::Time SyncedAt = kZeroTime;
};

struct ResultRequest {
  std::string SourceHash;
  std::string LocalInquiryID;
  std::int64_t ResultRevision = 0;
  std::string State;
  std::string QuoteNumber;
  std::string NotificationIntent;
};
struct DeliveryIntent {
  std::string MessageKind, State;
  std::int64_t ResultRevision = 0;
};
struct ResultResponse {
  std::string RFQID, SourceHash, LocalInquiryID;
  std::int64_t ResultRevision = 0;
  std::string State, QuoteNumber, NotificationIntent;
  std::optional<DeliveryIntent> Delivery;  // the member deliveryIntent; null is none
  base::Time ReportedAt = kZeroTime;
};

struct AnswerRequest {
  std::string SourceHash;
  std::string LocalInquiryID;
  std::int64_t AnswerRevision = 0;
  std::string Decision;
  std::string Message;
};
struct AnswerDeliveryIntent {
  std::string MessageKind, State;
  std::int64_t AnswerRevision = 0;
};
struct AnswerResponse {
  std::string RFQID, SourceHash, LocalInquiryID;
  std::int64_t AnswerRevision = 0;
  std::string Decision;
  AnswerDeliveryIntent Delivery;
  base::Time ReportedAt = kZeroTime;
};

// What the import-and-acknowledge step needs of the gateway.
class AckClient {
 public:
  virtual ~AckClient() = default;
  virtual base::Result<AckResponse> Ack(const base::Context& ctx, std::string_view rfq_id,
                                        const AckRequest& req,
                                        std::string_view idempotency_key) const = 0;
};

// What the result outbox worker needs of the gateway.
class ResultReporter {
 public:
  virtual ~ResultReporter() = default;
  virtual base::Result<ResultResponse> ReportResult(const base::Context& ctx,
                                                    std::string_view rfq_id,
                                                    std::string_view idempotency_key,
                                                    const ResultRequest& req) const = 0;
};

// The whole gateway as a sync run uses it.
class SyncClient : public AckClient, public ResultReporter {
 public:
  virtual base::Result<Page> List(const base::Context& ctx, std::optional<std::string> cursor,
                                  int limit) const = 0;
  virtual base::Result<AnswerResponse> ReportAnswer(const base::Context& ctx,
                                                    std::string_view rfq_id,
                                                    std::string_view idempotency_key,
                                                    const AnswerRequest& req) const = 0;
};

class Client final : public SyncClient {
 public:
  // ErrInvalidRequest unless base_url is an https URL with a host and without user information,
  // query or fragment, installation_id a canonical UUID and credential of the credential format.
  // options (CA, host mapping) default to a fresh client's; every exchange is limited to 10
  // seconds and 4 MiB of answer, and redirects are never followed.
  static base::Result<std::shared_ptr<Client>> New(
      std::string_view base_url, std::string_view installation_id, std::string_view credential,
      std::optional<base::http::ClientOptions> options = std::nullopt);

  // A limit of 0 asks for 20; the limit must lie in 1..50 and a cursor must be 1..4096 bytes
  // without control characters.
  base::Result<Page> List(const base::Context& ctx, std::optional<std::string> cursor,
                          int limit) const override;
  base::Result<AckResponse> Ack(const base::Context& ctx, std::string_view rfq_id,
                                const AckRequest& req,
                                std::string_view idempotency_key) const override;
  base::Result<ResultResponse> ReportResult(const base::Context& ctx, std::string_view rfq_id,
                                            std::string_view idempotency_key,
                                            const ResultRequest& req) const override;
  base::Result<AnswerResponse> ReportAnswer(const base::Context& ctx, std::string_view rfq_id,
                                            std::string_view idempotency_key,
                                            const AnswerRequest& req) const override;

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() override;

 private:
  struct Exchange;
  Client(std::string base, std::string installation_id, std::string credential,
         base::http::ClientOptions options);
  base::Result<std::string> Do(const base::Context& ctx, std::string_view method,
                               const std::string& path_and_query, const std::string* body,
                               std::string_view idempotency_key) const;

  std::string base_;  // scheme://host[:port]/path without trailing slashes
  std::string installation_id_;
  std::string credential_;
  base::http::Client http_;
};

// The rules both sides of the wire share; the import checks a listed RFQ with ValidRFQ again.
bool validUUID(std::string_view text);
bool validSourceHash(std::string_view text);
bool validMetadata(std::string_view text, size_t max_bytes);
bool validIdempotencyKey(std::string_view text);
bool validAnswerMessage(std::string_view text);
bool validMediaType(std::string_view text);
bool ValidRFQ(const RFQ& rfq);

}  // namespace lineinquirysync
