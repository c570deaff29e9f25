/*
 * Exercises the store through its public calls against a PrintDatabase that each test builds for
 * itself. Tables of cases pair an input with the error it must give, and row counts afterwards
 * show that refused input left nothing behind. Several tests build on their own earlier steps,
 * such as a profile saved before the company is bound or a template created before its key is used
 * again, so the order within a test matters. Where the store hides a detail, such as NULL columns
 * or the content hash, the test asks the database directly.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/timeutil/rfc3339.h"
#include "base/unicode/unicode.h"
#include "internal/printdesign/design_testing.h"
#include "internal/printdesign/render.h"
#include "internal/printlayout/printlayout.h"
#include "internal/printlayout/printlayout_testing.h"

namespace printlayout {
namespace {

using base::uuid::Uuid;
using testing::AsBytes;
using testing::Jpeg;
using testing::kCtx;
using testing::Png;
using testing::PrintDatabase;

// A good result gives the default error, which matches no expected sentinel. A case that wrongly
// succeeds therefore fails its check instead of reading an error that is not there.
template <typename T>
base::Error ErrorOf(const base::Result<T>& r) {
  return r ? base::Error() : r.error();
}

TEST(Store, ProfileWithoutSavedRowComesFromTheBindingTaxID) {
  struct Case {
    std::string name;
    // nullopt leaves the company unbound, while an empty second part binds it without a tax id.
    // The store has to treat the two alike here.
    std::optional<std::pair<std::string, std::string>> binding;  // name, tax id
    bool answered;
  };
  const Case kCases[] = {
      {"no binding", std::nullopt, false},
      {"binding without tax id", std::make_pair("Acme", ""), false},
      {"binding with tax id", std::make_pair("Acme", "12345678"), true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, because a binding made for one would still be there for the next.
    PrintDatabase db;
    ASSERT_TRUE(db.ok());
    if (c.binding) db.Bind(c.binding->first, c.binding->second);
    auto got = db.store().GetCompanyProfile(kCtx);
    ASSERT_TRUE(got) << got.error().Message();
    // Stops the case before the optional is dereferenced below, should the store answer with no
    // profile.
    ASSERT_EQ(got->has_value(), c.answered);
    if (!c.answered) continue;
    const CompanyProfile& p = **got;
    EXPECT_EQ(p.LegalName, "Acme");
    EXPECT_EQ(p.TaxID, "12345678");
    EXPECT_TRUE(p.LegalNameFromCompanyConnection);
    EXPECT_TRUE(p.TaxIDFromCompanyConnection);
    EXPECT_EQ(p.UIPalette, "INDIGO");
    // The profile was never saved, so its update time is ZeroTime and not the time of this read.
    EXPECT_EQ(base::timeutil::FormatRfc3339Nano(p.UpdatedAt), "0001-01-01T00:00:00Z");
    EXPECT_TRUE(p.Address.empty() && p.LogoData.empty() && p.InvoiceStampData.empty());
  }
}

// The least that passes: the empty palette is replaced by the default, and images are optional.
// Each case below therefore fails for its one change alone.
CompanyProfile ValidProfile() {
  return CompanyProfile{.LegalName = "Acme Builders", .TaxID = "12345678"};
}

TEST(Store, ProfileRefusesWhatTheRulesRefuse) {
  PrintDatabase db;
  ASSERT_TRUE(db.ok());
  // Both images are sound, so the refusals below come from the declared type, the size or the
  // width and not from broken data.
  const Bytes png = AsBytes(Png(30, 20));
  const Bytes jpeg = AsBytes(Jpeg(30, 20));
  struct Case {
    std::string name;
    std::function<void(CompanyProfile&)> change;
  };
  const Case kCases[] = {
      {"blank legal name", [](CompanyProfile& p) { p.LegalName = " \u3000"; }},
      {"seven digits", [](CompanyProfile& p) { p.TaxID = "1234567"; }},
      {"nine digits", [](CompanyProfile& p) { p.TaxID = "123456789"; }},
      {"full-width digits", [](CompanyProfile& p) { p.TaxID = "１２３４５６７８"; }},
      {"palette in lower case", [](CompanyProfile& p) { p.UIPalette = "indigo"; }},
      {"logo type without logo", [](CompanyProfile& p) { p.LogoMimeType = "image/png"; }},
      {"jpeg logo sent as png",
       [&](CompanyProfile& p) {
         p.LogoData = jpeg;
         p.LogoMimeType = "image/png";
       }},
      {"logo of another type",
       [&](CompanyProfile& p) {
         p.LogoData = png;
         p.LogoMimeType = "image/gif";
       }},
      {"logo over 2 MiB",
       [&](CompanyProfile& p) {
         p.LogoData = png;
         // One byte over the limit of 2,097,152. The padding follows a sound PNG, but the size
         // test refuses it before the image is inspected.
         p.LogoData.resize(2'097'153);
         p.LogoMimeType = "image/png";
       }},
      {"jpeg stamp",
       [&](CompanyProfile& p) {
         p.InvoiceStampData = jpeg;
         p.InvoiceStampWidthMM = 30;
       }},
      {"stamp width 0.5",
       [&](CompanyProfile& p) {
         // The width is tested before the stamp is inspected; 0.5 is under the minimum of 1, as
         // 501 below is over the maximum of 500.
         p.InvoiceStampData = png;
         p.InvoiceStampWidthMM = 0.5;
       }},
      {"stamp width 501",
       [&](CompanyProfile& p) {
         p.InvoiceStampData = png;
         p.InvoiceStampWidthMM = 501;
       }},
      {"stamp width not a number",
       [&](CompanyProfile& p) {
         p.InvoiceStampData = png;
         // NaN compares false with both bounds, so only the separate finite test can catch it.
         p.InvoiceStampWidthMM = std::numeric_limits<double>::quiet_NaN();
       }},
      {"width without stamp", [](CompanyProfile& p) { p.InvoiceStampWidthMM = 10; }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CompanyProfile p = ValidProfile();
    c.change(p);
    auto got = db.store().PutCompanyProfile(kCtx, db.user(), p);
    EXPECT_TRUE(base::Is(ErrorOf(got), ErrInvalidInput)) << ErrorOf(got).Message();
  }
  // Every case was refused before the insert, so the table is still empty.
  EXPECT_EQ(db.Count("company_print_profiles"), 0);
}

TEST(Store, ProfileSavesTrimmedAndReadsBackWithSizesAndTheBinding) {
  PrintDatabase db;
  ASSERT_TRUE(db.ok());
  const Bytes logo = AsBytes(Jpeg(64, 32));
  const Bytes stamp = AsBytes(Png(40, 40));
  // The pixel width of 999 and the tax id flag are values a client has no say in. The checks below
  // expect the flag to be false after the save and the width to be the image's own 64.
  CompanyProfile p{.LegalName = "  Acme Builders ",
                   .TaxID = " 12345678\t",
                   .Address = " 1 Main St ",
                   .Phone = " ",
                   .LogoMimeType = "image/jpeg",
                   .LogoData = logo,
                   .LogoPixelWidth = 999,
                   .InvoiceStampData = stamp,
                   .InvoiceStampWidthMM = 25.5,
                   .TaxIDFromCompanyConnection = true};
  auto saved = db.store().PutCompanyProfile(kCtx, db.user(), p);
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(saved->LegalName, "Acme Builders");
  EXPECT_EQ(saved->TaxID, "12345678");
  EXPECT_EQ(saved->UIPalette, "INDIGO");
  EXPECT_FALSE(saved->TaxIDFromCompanyConnection);
  // Reads the columns directly, because the store turns NULL into empty text and would hide which
  // of the two was written. The phone was a single space, the email was never set.
  auto nulls = db.pool().QueryRow(
      kCtx, "SELECT phone IS NULL AND email IS NULL, address FROM company_print_profiles");
  ASSERT_TRUE(nulls) << nulls.error().Message();
  EXPECT_EQ(nulls->Get<bool>(0).value_or(false), true);
  EXPECT_EQ(nulls->Get<std::string>(1).value_or(""), "1 Main St");

  // Bound since: every read takes the binding's values and flags.
  db.Bind("Acme Co.", "87654321");
  auto read = db.store().GetCompanyProfile(kCtx);
  ASSERT_TRUE(read && *read);
  const CompanyProfile& r = **read;
  EXPECT_EQ(r.LegalName, "Acme Co.");
  EXPECT_EQ(r.TaxID, "87654321");
  EXPECT_TRUE(r.LegalNameFromCompanyConnection && r.TaxIDFromCompanyConnection);
  EXPECT_EQ(r.LogoData, logo);
  // Worked out from the stored image on this read; the 999 sent with the save has left no trace.
  EXPECT_EQ(r.LogoPixelWidth, 64);
  EXPECT_EQ(r.LogoPixelHeight, 32);
  EXPECT_EQ(r.InvoiceStampPixelWidth, 40);
  EXPECT_EQ(r.InvoiceStampPixelHeight, 40);
  EXPECT_EQ(r.InvoiceStampWidthMM, 25.5);
  // Laying the binding over the profile is part of reading and does not touch the saved row, so
  // the time of the last save stays.
  EXPECT_EQ(r.UpdatedAt, saved->UpdatedAt);

  // Saving now needs exactly the binding's values: the tax id is tested first.
  struct Case {
    std::string legal_name, tax_id;
    // Points at the expected sentinel; null means that the save must succeed.
    const base::Error* error;
  };
  // The first case has both values wrong and must name the tax id. The second corrects that and
  // uncovers the name, and the third shows that the name is compared with its letter case.
  const Case kCases[] = {
      {"Acme Builders", "12345678", &ErrTaxIDFromCompanyConnection},
      {"Acme Builders", "87654321", &ErrLegalNameFromCompanyConnection},
      {"acme co.", "87654321", &ErrLegalNameFromCompanyConnection},
      {"Acme Co.", "87654321", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.legal_name + " " + c.tax_id);
    auto got = db.store().PutCompanyProfile(
        kCtx, db.user(), CompanyProfile{.LegalName = c.legal_name, .TaxID = c.tax_id});
    if (c.error) {
      EXPECT_TRUE(base::Is(ErrorOf(got), *c.error)) << ErrorOf(got).Message();
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_TRUE(got->LogoData.empty());  // each save replaces the whole row
      EXPECT_TRUE(got->TaxIDFromCompanyConnection && got->LegalNameFromCompanyConnection);
    }
  }
}

TEST(Store, DefaultTakesPresetKeysAndLiveUserTemplates) {
  PrintDatabase db;
  ASSERT_TRUE(db.ok());
  auto none = db.store().GetCompanyPrintDefault(kCtx);
  ASSERT_TRUE(none);
  // The result is good but holds no value: nothing has been chosen yet, which is not an error.
  EXPECT_FALSE(*none);
  auto created =
      db.store().CreateSpecTemplate(kCtx, db.user(), "Mine", printdesign::MinimalSpec(), "key-1");
  ASSERT_TRUE(created) << created.error().Message();
  // The same id in braces and upper case. It must be accepted and come back in this spelling
  // rather than in the normal form.
  std::string braced = "{" + created->TemplateID.ToString() + "}";
  // The cast matters because std::toupper is undefined for negative values, which a plain char may
  // hold.
  for (char& c : braced) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string key;
    bool accepted;
  };
  const Case kCases[] = {
      {"formal-sectioned", true},
      {"Formal-Sectioned", false},
      {" formal-sectioned", false},
      {created->TemplateID.ToString(), true},
      {braced, true},  // stored as sent
      {base::uuid::NewV4().ToString(), false},
      {base::uuid::Nil().ToString(), false},
      {"not-a-key", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    auto got = db.store().PutCompanyPrintDefault(kCtx, db.user(), c.key);
    if (!c.accepted) {
      EXPECT_TRUE(base::Is(ErrorOf(got), ErrInvalidInput)) << ErrorOf(got).Message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->TemplateKey, c.key);
    auto read = db.store().GetCompanyPrintDefault(kCtx);
    ASSERT_TRUE(read && *read);
    // Read back through a second call, so the key is compared as stored and not just as returned
    // by the write.
    EXPECT_EQ((*read)->TemplateKey, c.key);
    EXPECT_EQ((*read)->UpdatedAt, got->UpdatedAt);
  }
  // Three keys were accepted, yet there is one row, since each write replaces the one before.
  EXPECT_EQ(db.Count("company_print_defaults"), 1);
}

TEST(Store, AssetUploadsAreCheckedAndRepeatable) {
  PrintDatabase db;
  ASSERT_TRUE(db.ok());
  const Bytes png = AsBytes(Png(12, 8));
  // Each of these characters takes three bytes in UTF-8, so the names are 99 and 102 bytes long,
  // on either side of the limit of 100.
  std::string cjk33, cjk34;
  for (int i = 0; i < 33; ++i) cjk33 += "圖";
  cjk34 = cjk33 + "圖";
  Bytes big = AsBytes(Png(16, 16));
  // One byte over the limit of 10,485,760. The PNG signature at the front stays intact, so it is
  // the size that gets refused.
  big.resize(10'485'761);
  struct Case {
    std::string name;
    Uuid id;
    std::string asset_name;
    Bytes data;
    bool accepted;
  };
  const Case kCases[] = {
      {"plain", base::uuid::NewV4(), " Logo ", png, true},
      {"99 bytes of name", base::uuid::NewV4(), cjk33, png, true},
      {"102 bytes of name", base::uuid::NewV4(), cjk34, png, false},
      {"blank name", base::uuid::NewV4(), " \t", png, false},
      {"nil id", base::uuid::Nil(), "Logo", png, false},
      {"jpeg", base::uuid::NewV4(), "Logo", AsBytes(Jpeg(12, 8)), false},
      {"over 10 MiB", base::uuid::NewV4(), "Logo", big, false},
      {"10001 pixels wide", base::uuid::NewV4(), "Wide", AsBytes(Png(10001, 1)), false},
      {"signature only", base::uuid::NewV4(), "Cut", Bytes(png.begin(), png.begin() + 8), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = db.store().PutImageAsset(kCtx, db.user(), c.id, c.asset_name, c.data);
    if (!c.accepted) {
      EXPECT_TRUE(base::Is(ErrorOf(got), ErrInvalidInput)) << ErrorOf(got).Message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Name, std::string(base::unicode::TrimSpace(c.asset_name)));
    EXPECT_EQ(got->MIMEType, "image/png");
    // Both accepted cases upload the same 12 × 8 image, so the expected sizes can be fixed here.
    EXPECT_EQ(got->PixelWidth, 12);
    EXPECT_EQ(got->PixelHeight, 8);
    EXPECT_EQ(got->Data, c.data);
  }
  EXPECT_EQ(db.Count("print_image_assets"), 2);

  // The same id again: the first upload's asset for the same content, a conflict otherwise.
  const Uuid id = kCases[0].id;
  auto first = db.store().ListImageAssets(kCtx);
  ASSERT_TRUE(first);
  auto again = db.store().PutImageAsset(kCtx, db.user(), id, "Logo", png);
  ASSERT_TRUE(again) << again.error().Message();
  // The repeat inserted nothing and answers with the first row, creation time included. The index
  // 0 relies on "Logo" sorting ahead of the CJK name.
  EXPECT_EQ(again->CreatedAt, (*first)[0].CreatedAt);
  EXPECT_TRUE(base::Is(ErrorOf(db.store().PutImageAsset(kCtx, db.user(), id, "Other", png)),
                       ErrImageAssetConflict));
  // The name matches this time, but 12 × 9 pixels make different bytes, and that alone is a
  // conflict.
  EXPECT_TRUE(
      base::Is(ErrorOf(db.store().PutImageAsset(kCtx, db.user(), id, "Logo", AsBytes(Png(12, 9)))),
               ErrImageAssetConflict));
}

TEST(Store, AssetsListByNameIgnoringCase) {
  PrintDatabase db;
  ASSERT_TRUE(db.ok());
  const Bytes png = AsBytes(Png(2, 2));
  // "Alpha" goes in before "alpha", so the two tie on the lower-cased name and the creation time
  // has to decide.
  for (const char* name : {"beta", "Alpha", "gamma", "alpha"}) {
    ASSERT_TRUE(db.store().PutImageAsset(kCtx, db.user(), base::uuid::NewV4(), name, png));
  }
  auto list = db.store().ListImageAssets(kCtx);
  ASSERT_TRUE(list) << list.error().Message();
  std::vector<std::string> names;
  for (const ImageAsset& a : *list) names.push_back(a.Name);
  // Equal but for case: the earlier upload first.
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha", "beta", "gamma"}));

  // A writer that fails stops the walk with its own error, the rows read ahead left unused.
  int seen = 0;
  const base::Error stop = base::Sentinel("client went away");
  base::Error err = db.store().EachImageAsset(
      kCtx, [&](const ImageAsset&) { return ++seen == 2 ? stop : base::Error(); });
  EXPECT_TRUE(base::Is(err, stop)) << err.Message();
  // No further call may follow the failing one, even if more rows were already queued.
  EXPECT_EQ(seen, 2);
}

// Every cap is known from the header: a PNG that claims too many pixels is refused while the
// only decode slot is taken, where a sound one has to wait for it.
TEST(Store, AssetOverTheCapsIsRefusedWithoutAFullDecode) {
  PrintDatabase db(std::make_shared<base::image::DecodeSlots>(0));
  ASSERT_TRUE(db.ok());
  // Cancelled before use, so an image that gets as far as waiting for a slot ends with kCanceled
  // at once instead of hanging the test.
  auto [cancelled, cancel] = base::WithCancel(kCtx);
  cancel();
  struct Case {
    std::string name;
    std::string png;
    const base::Error* error;
  };
  // The first two break the side limit with only 100,010 pixels. The third keeps both sides under
  // 10,000 but has 49,000,000 pixels against 40,000,000 allowed. The last is within every cap and
  // so has to wait.
  const Case kCases[] = {
      {"10001 × 10", Png(10001, 10), &ErrInvalidInput},
      {"10 × 10001", Png(10, 10001), &ErrInvalidInput},
      {"7000 × 7000", Png(7000, 7000), &ErrInvalidInput},
      {"10 × 10 waits for a decode", Png(10, 10), &base::kCanceled},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got =
        db.store().PutImageAsset(cancelled, db.user(), base::uuid::NewV4(), "Big", AsBytes(c.png));
    EXPECT_TRUE(base::Is(ErrorOf(got), *c.error)) << ErrorOf(got).Message();
  }
}

TEST(Store, TemplateCreationStoresTheRenderingOnce) {
  PrintDatabase db;
  ASSERT_TRUE(db.ok());
  const printdesign::PrintSpec spec = printdesign::MinimalSpec();
  // The spaces around name and key are deliberate: both must be trimmed, as the stored row and the
  // repeated requests below show.
  auto created = db.store().CreateSpecTemplate(kCtx, db.user(), " Quote A ", spec, " key-1 ");
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(created->VersionNo, 1);

  // The hash worked out by the database from the stored texts, apart from the store's code.
  auto row = db.pool().QueryRow(
      kCtx,
      "SELECT t.name, v.content_sha256 = 'sha256:' || encode(sha256(convert_to(v.html_template, "
      "'UTF8') || '\\x00'::bytea || convert_to(v.css, 'UTF8')), 'hex'), v.schema_version, "
      "v.version_no, v.base_version_id IS NULL AND v.source_ai_job_id IS NULL, "
      "v.html_template, v.css, r.resource_type, r.idempotency_key "
      "FROM web_print_templates t JOIN web_print_template_versions v ON v.template_id = t.id "
      "JOIN idempotency_records r ON r.resource_id = v.id WHERE t.id = $1",
      base::pg::Param::Uuid(created->TemplateID.ToString()));
  ASSERT_TRUE(row) << row.error().Message();
  // Renders the same spec again for comparison, which works only as long as rendering the same
  // spec gives the same texts.
  auto rendered = printdesign::RenderSpec(spec);
  ASSERT_TRUE(rendered);
  EXPECT_EQ(row->Get<std::string>(0).value_or(""), "Quote A");
  EXPECT_TRUE(row->Get<bool>(1).value_or(false));
  EXPECT_EQ(row->Get<std::string>(2).value_or(""), "varnestra-web-print-v1");
  EXPECT_EQ(row->Get<std::int32_t>(3).value_or(0), 1);
  // A first version has no predecessor and was not made by a job, so both columns are NULL.
  EXPECT_TRUE(row->Get<bool>(4).value_or(false));
  EXPECT_EQ(row->Get<std::string>(5).value_or(""), rendered->html);
  EXPECT_EQ(row->Get<std::string>(6).value_or(""), rendered->css);
  EXPECT_EQ(row->Get<std::string>(7).value_or(""), "WEB_PRINT_TEMPLATE_VERSION");
  EXPECT_EQ(row->Get<std::string>(8).value_or(""), "key-1");

  // Still a valid spec with only the margin changed, so under the old key it must fail on the
  // request hash and not on validation.
  printdesign::PrintSpec other = spec;
  other.page.margin_mm = "14mm";
  // Refused by RenderSpec, whose own error has to reach the caller unchanged.
  printdesign::PrintSpec invalid = spec;
  invalid.spec_version = "Varnestra-print-spec-v2";
  struct Case {
    std::string name;
    std::string template_name;
    printdesign::PrintSpec spec;
    std::string key;
    const base::Error* error;  // null: the first result again
  };
  // The cases run in order against the template created above. "key-3" can serve twice because a
  // request refused for its name or spec never claims its key.
  const Case kCases[] = {
      {"same key, name and spec", "Quote A", spec, "key-1", nullptr},
      {"same key, name untrimmed", "  Quote A", spec, "key-1", nullptr},
      {"same key, another name", "Quote B", spec, "key-1", &ErrIdempotencyReuse},
      {"same key, another spec", "Quote A", other, "key-1", &ErrIdempotencyReuse},
      {"name taken in other case", "quote a", spec, "key-2", &ErrConflict},
      {"blank key", "Quote C", spec, " ", &ErrInvalidInput},
      {"blank name", " ", spec, "key-3", &ErrInvalidInput},
      {"invalid spec", "Quote C", invalid, "key-3", &printdesign::ErrInvalidSpec},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = db.store().CreateSpecTemplate(kCtx, db.user(), c.template_name, c.spec, c.key);
    if (c.error) {
      EXPECT_TRUE(base::Is(ErrorOf(got), *c.error)) << ErrorOf(got).Message();
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      // The replayed ids come from the stored document, so this also checks that what was written
      // there can be read back whole.
      EXPECT_EQ(*got, *created);
    }
  }
  EXPECT_EQ(db.Count("web_print_templates WHERE NOT is_system"), 1);
  // Only the first creation left a record. The conflict on "key-2" failed inside the transaction,
  // and the invalid requests stopped before it.
  EXPECT_EQ(db.Count("idempotency_records"), 1);

  // Another actor's key is its own.
  auto theirs = db.store().CreateSpecTemplate(kCtx, db.AddUser(), "Quote B", spec, "key-1");
  ASSERT_TRUE(theirs) << theirs.error().Message();
  EXPECT_NE(theirs->TemplateID, created->TemplateID);

  auto list = db.store().ListSpecTemplates(kCtx);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);  // the legacy system catalogue stays out
  // The list is sorted by lower-cased name, which puts "Quote A" first and the other actor's
  // "Quote B" second: templates are listed for all actors alike.
  EXPECT_EQ((*list)[0].Name, "Quote A");
  EXPECT_EQ((*list)[0].HTML, rendered->html);
  EXPECT_EQ((*list)[1].ID, theirs->TemplateID);
  auto exists = db.store().SpecTemplateExists(kCtx, created->TemplateID);
  ASSERT_TRUE(exists);
  EXPECT_TRUE(*exists);
}

}  // namespace
}  // namespace printlayout
