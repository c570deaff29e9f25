// Requests for quote between companies: importing RFQ documents, replying with a quote version as
// a document or CSV, and the replies through the B2B gateway.
// The store and the handlers are safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/http/mux.h"
#include "base/http/response.h"
#include "base/pg/pool.h"
#include "base/timeutil/clock.h"
#include "base/uuid/uuid.h"
#include "internal/quoteaccess/quoteaccess.h"
#include "internal/rfqexchange/formats.h"
#include "internal/varnestras/history/history.h"
#include "platform/b2b/gateway/b2bgateway.h"

namespace rfqexchange {

// The routes this family answers, from the route tables beside the handlers; the loopback route
// table registers the same list, with the upload's own body cap.
extern const std::span<const std::string_view> kRoutes;
extern const std::span<const base::http::RouteBodyLimit> kBodyLimits;

// The B2B reply routes, on the public side only.
extern const std::span<const std::string_view> kGatewayRoutes;

inline const base::Error ErrInvalidRFQ = base::Sentinel("file is not a valid RFQ document");
inline const base::Error ErrSenderNotConfirmed = base::Sentinel("sender company was not confirmed");
inline const base::Error ErrQuantityPrecision =
    base::Sentinel("RFQ quantity has more than four decimals");
inline const base::Error ErrRFQConflict =
    base::Sentinel("RFQ document ID was already imported with different content");
inline const base::Error ErrNotRFQQuote =
    base::Sentinel("quote version does not answer an imported RFQ");

inline constexpr std::string_view rfqLineProposalPrefix = "rfq-line:";
// The inactive service user in whose name gateway imports are written.
inline const base::uuid::Uuid gatewayActorID(base::uuid::Uuid::Bytes{0, 0, 0, 0, 0, 0, 0x40, 0,
                                                                     0x80, 0, 0, 0, 0, 0, 0, 0x78});

struct ImportResult {
  base::uuid::Uuid InquiryID = {};
  std::string RFQDocumentNo;
  std::int64_t LineCount = 0;
  bool Duplicate = false;
};

struct RFQInfo {
  std::string RFQDocumentNo, BuyerName;
  std::string ProjectName = {};
  std::string Channel;
  bool BuyerVerified = false;
  std::vector<std::string> Attachments = {};
};

struct Attachment {
  std::string Name;
  std::string Content;
};

// How an RFQ arrived.
struct importSource {
  std::string channel;  // "FILE" or "GATEWAY"
  std::optional<base::uuid::Uuid> confirmedBy = {};
  std::string senderOrganizationID = {}, senderInstallationID = {};
  bool buyerVerified = false;
  std::string verifiedBuyerName = {};
};

inline const base::Error ErrReplyNotExportable =
    base::Sentinel("quote version cannot be expressed as an RFQ reply");

struct Problem {
  std::string Code, LineID, ItemNo;
  bool operator==(const Problem&) const = default;
};
// The detail of a refused export (base::As<ReplyNotExportable>); the error is
// ErrReplyNotExportable.
struct ReplyNotExportable {
  std::vector<Problem> Problems;
};
base::Error NewReplyNotExportable(std::vector<Problem> problems);

struct Reply {
  std::string FileName;
  std::string ContentBase64;
  std::vector<std::string> Declined;  // item numbers of the declined RFQ lines
};

struct ReplyFile {
  std::string FileName;
  std::string Content;
};

// The reply bytes, or the problems that keep the quote from being one.
struct builtReply {
  std::string bytes;
  std::string document_id;  // the reply's own documentId, as written in bytes
  std::vector<Problem> problems;
};
base::Result<builtReply> buildReply(std::int64_t version_no, base::Time now, const rfqDocument& rfq,
                                    const base::json::Value& quote);
std::string replyDocumentNo(std::string_view rfq_no, std::int64_t version_no);
std::vector<std::string> declinedItemNos(std::string_view rfq, std::string_view reply);

inline const base::Error ErrNotGatewayRFQ =
    base::Sentinel("RFQ did not arrive through the B2B Gateway");
// The largest upload body read (26 MiB).
inline constexpr std::uint64_t maxRFQFileBytes = 27'262'976;

struct ReplyGatewayStatus {
  std::string State = {};
  std::string BuyerName, BuyerTaxID;
  bool BuyerVerified = false;
};

// The version checks of the quote access, as the gateway routes need them.
class versionAccess {
 public:
  virtual ~versionAccess() = default;
  virtual base::Error RequireVersionView(const base::Context& ctx, const base::uuid::Uuid& actor,
                                         const base::uuid::Uuid& version) = 0;
  virtual base::Error RequireVersionEdit(const base::Context& ctx, const base::uuid::Uuid& actor,
                                         const base::uuid::Uuid& version) = 0;
};

class QuoteAccessVersions final : public versionAccess {
 public:
  explicit QuoteAccessVersions(std::shared_ptr<quoteaccess::Store> store)
      : store_(std::move(store)) {}
  base::Error RequireVersionView(const base::Context& ctx, const base::uuid::Uuid& actor,
                                 const base::uuid::Uuid& version) override;
  base::Error RequireVersionEdit(const base::Context& ctx, const base::uuid::Uuid& actor,
                                 const base::uuid::Uuid& version) override;

 private:
  std::shared_ptr<quoteaccess::Store> store_;
};

// The gateway client as the reply routes need it.
class Gateway {
 public:
  virtual ~Gateway() = default;
  virtual base::Result<std::string> DeliveryState(const base::Context& ctx,
                                                  std::string_view document_id) = 0;
  virtual base::Result<platform::b2b::gateway::Delivery> Send(const base::Context& ctx,
                                                              std::string_view document_type,
                                                              std::string_view document_id,
                                                              std::string_view document,
                                                              std::string_view recipient) = 0;
  virtual base::Result<platform::b2b::gateway::Status> GetStatus(const base::Context& ctx) = 0;
};

class ClientGateway final : public Gateway {
 public:
  explicit ClientGateway(std::shared_ptr<platform::b2b::gateway::Client> client)
      : client_(std::move(client)) {}
  base::Result<std::string> DeliveryState(const base::Context& ctx,
                                          std::string_view document_id) override;
  base::Result<platform::b2b::gateway::Delivery> Send(const base::Context& ctx,
                                                      std::string_view document_type,
                                                      std::string_view document_id,
                                                      std::string_view document,
                                                      std::string_view recipient) override;
  base::Result<platform::b2b::gateway::Status> GetStatus(const base::Context& ctx) override;

 private:
  std::shared_ptr<platform::b2b::gateway::Client> client_;
};

// The gateway directory as the buyer check needs it.
class Directory {
 public:
  virtual ~Directory() = default;
  virtual base::Result<platform::b2b::gateway::Recipient> FindByTaxID(const base::Context& ctx,
                                                                      std::string_view tax_id,
                                                                      std::string_view product) = 0;
};

// The gateway client as a Directory.
class ClientDirectory final : public Directory {
 public:
  explicit ClientDirectory(platform::b2b::gateway::Client& client) : client_(client) {}
  base::Result<platform::b2b::gateway::Recipient> FindByTaxID(const base::Context& ctx,
                                                              std::string_view tax_id,
                                                              std::string_view product) override;

 private:
  platform::b2b::gateway::Client& client_;
};

// The listed organisation name and whether the directory lists the tax id for the sender.
std::pair<std::string, bool> verifiedBuyer(const base::Context& ctx, Directory& directory,
                                           std::string_view tax_id,
                                           const platform::b2b::envelope::Party& sender);

class Store {
 public:
  Store(base::pg::Pool pool, std::shared_ptr<varnestras::history::VersionReader> history,
        base::Clock clock);

  // An uploaded file; ErrSenderNotConfirmed without the user's confirmation of the sender.
  base::Result<ImportResult> Import(const base::Context& ctx, const base::uuid::Uuid& actor,
                                    std::string_view content, bool sender_confirmed);
  base::Result<ImportResult> importDocument(const base::Context& ctx, const base::uuid::Uuid& actor,
                                            std::string_view content, const importSource& source);
  // ErrNotRFQQuote when no RFQ created the inquiry.
  base::Result<RFQInfo> InquiryRFQ(const base::Context& ctx, const base::uuid::Uuid& inquiry);
  // The attachment at the zero-based index, or none.
  base::Result<std::optional<Attachment>> InquiryAttachment(const base::Context& ctx,
                                                            const base::uuid::Uuid& inquiry,
                                                            std::int64_t index);

  // The version's reply, built and stored at its first export and returned as stored after.
  base::Result<Reply> ExportReply(const base::Context& ctx, const base::uuid::Uuid& actor,
                                  const base::uuid::Uuid& version_id);
  base::Result<ReplyFile> ExportReplyCSV(const base::Context& ctx, const base::uuid::Uuid& actor,
                                         const base::uuid::Uuid& version_id);

  // Sends the version's reply back to the installation that sent its RFQ.
  base::Result<platform::b2b::gateway::Delivery> SendReply(const base::Context& ctx,
                                                           versionAccess& access, Gateway& gateway,
                                                           const base::uuid::Uuid& actor,
                                                           const base::uuid::Uuid& version);
  base::Result<ReplyGatewayStatus> ReplyGatewayState(const base::Context& ctx,
                                                     versionAccess& access, Gateway& gateway,
                                                     const base::uuid::Uuid& actor,
                                                     const base::uuid::Uuid& version);

  // The B2B gateway's receive hook: imports one delivered RFQ; an error leaves it unacknowledged.
  base::Error ImportFromGateway(const base::Context& ctx, Directory& directory,
                                const platform::b2b::gateway::Received& received);

 private:
  base::pg::Pool pool_;
  std::shared_ptr<varnestras::history::VersionReader> history_;
  base::Clock clock_;
};

// RFQ import and reply routes (both sides).
base::http::Handler NewHandler(std::shared_ptr<Store> store);

// The B2B reply routes (public side only); needs the company access stage ACTIVE.
base::http::Handler NewGatewayHandler(std::shared_ptr<Store> store,
                                      std::shared_ptr<versionAccess> access,
                                      std::shared_ptr<quoteaccess::CurrentUserReader> users,
                                      std::shared_ptr<Gateway> gateway);

}  // namespace rfqexchange
