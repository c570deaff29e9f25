// What the delivery tests share: a registered installation key with its private halves, the
// device keys an exchange identity hands out for it, the stored original of a work-catalogue
// attempt, and readers of a route's answer.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

#include "base/crypto/ed25519.h"
#include "base/crypto/x25519.h"
#include "base/encoding/base64.h"
#include "base/http/httptest.h"
#include "base/json/reader.h"
#include "base/json/value.h"
#include "base/pg/param.h"
#include "base/timeutil/time.h"
#include "internal/executionbilling/exchange/device.h"
#include "internal/quoteaccess/quoteaccess_testing.h"
#include "platform/localtransfer/authority/authority.h"
#include "platform/localtransfer/receipt/receipt.h"

namespace executionbilling::sibling::delivery::testing {

// A registered key with its private halves.
struct DeliveryHolder {
  base::crypto::Ed25519KeyPair signing;
  base::crypto::X25519KeyPair noise;
  platform::localtransfer::authority::Key key;
  std::string Private64() const {
    return std::string(signing.seed.begin(), signing.seed.end()) +
           std::string(signing.public_key.begin(), signing.public_key.end());
  }
};

// A fresh key pair registered for a day from now.
inline DeliveryHolder MakeDeliveryHolder(std::string_view company, std::string_view product,
                                         std::string_view installation, std::string_view actor,
                                         base::Time now) {
  namespace authority = platform::localtransfer::authority;
  DeliveryHolder h{base::crypto::Ed25519Generate(), base::crypto::X25519Generate(), {}};
  h.key.identity = {std::string(company), std::string(product), std::string(installation),
                    authority::SigningKeyID(h.signing.public_key), 1};
  h.key.ActorSubject = std::string(actor);
  h.key.SigningPublicKey = base::encoding::Base64Encode(h.signing.public_key);
  h.key.EncryptionPublicKey = base::encoding::Base64Encode(h.noise.public_key);
  h.key.ExpiresAt = now + std::chrono::hours(24);
  return h;
}

// The holder's keys laid out as the device folder keeps them.
inline exchange::exchangeDeviceKeys DeliveryDeviceKeys(const DeliveryHolder& h) {
  exchange::exchangeDeviceKeys k;
  std::copy(h.signing.seed.begin(), h.signing.seed.end(), k.signing.begin());
  std::copy(h.signing.public_key.begin(), h.signing.public_key.end(), k.signing.begin() + 32);
  std::copy(h.noise.private_key.begin(), h.noise.private_key.end(), k.noise.begin());
  return k;
}

// The "data" member of a route's answer, null when there is none.
inline base::json::Value DeliveryData(const base::http::ResponseRecorder& rec) {
  base::Result<base::json::Value> v = base::json::Parse(rec.body(), {.max_bytes = 64 << 20});
  const base::json::Value* data = v ? v->Find("data") : nullptr;
  return data != nullptr ? *data : base::json::Value();
}

// A text member, empty when it is missing or not text.
inline std::string DeliveryMember(const base::json::Value& v, std::string_view key) {
  const base::json::Value* m = v.is_object() ? v.Find(key) : nullptr;
  return m != nullptr && m->is_string() ? std::string(m->string_value()) : "";
}

// One column of a work-catalogue attempt as text; column comes from the test's own fixed list.
inline std::string CatalogAttemptColumn(quoteaccess::testing::QuoteAccessDatabase& db,
                                        const std::string& attempt, std::string_view column) {
  return db.Text("SELECT " + std::string(column) +
                     "::text FROM execution_work_catalog_deliveries WHERE id = $1",
                 base::pg::Param::Uuid(attempt));
}

// The stored original a receipt of the work-catalogue attempt answers.
inline platform::localtransfer::receipt::Expected CatalogAttemptExpected(
    quoteaccess::testing::QuoteAccessDatabase& db, const std::string& attempt) {
  auto row = db.pool().QueryRow(
      db.ctx(),
      "SELECT header, document, transport_id::text FROM execution_work_catalog_deliveries "
      "WHERE id = $1",
      base::pg::Param::Uuid(attempt));
  if (!row) {
    ADD_FAILURE() << row.error().Message();
    return {};
  }
  const auto header = row->Get<base::pg::Bytes>(0).value_or(base::pg::Bytes());
  const auto document = row->Get<base::pg::Bytes>(1).value_or(base::pg::Bytes());
  return {std::string(header.begin(), header.end()), std::string(document.begin(), document.end()),
          *base::uuid::Parse(row->Get<std::string>(2).value_or(""))};
}

}  // namespace executionbilling::sibling::delivery::testing
