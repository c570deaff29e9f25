#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/encoding/base64.h"
#include "base/http/json_list.h"
#include "base/http/json_response.h"
#include "base/http/multipart.h"
#include "base/http/route_table.h"
#include "base/json/decode.h"
#include "base/json/writer.h"
#include "base/log/logger.h"
#include "base/timeutil/rfc3339.h"
#include "internal/printdesign/render.h"
#include "internal/printdesign/validate.h"
#include "internal/printlayout/printlayout.h"
#include "platform/auth/acting_user.h"

namespace printlayout {
namespace {

using base::http::Request;
using base::http::ResponseWriter;
using base::json::ObjectDecoder;
using base::json::Value;
using base::json::Writer;
using base::uuid::Uuid;

// decodeJSON's cap, for every JSON route: a spec or a profile with two 2 MiB images in Base64.
constexpr std::size_t kMaxJSONBodyBytes = 7'340'032;
// The asset upload: the whole multipart body, and the file part read one byte past the largest
// asset so that a longer one is told apart without reading it all.
constexpr std::uint64_t kMaxAssetBodyBytes = 11'534'336;
constexpr std::size_t kMaxAssetFileBytes = 10'485'760;
// Parts above this go to temporary files, which the form removes when the request ends.
constexpr std::size_t kAssetMemoryBytes = 1 << 20;

// ---- answers ----

void writeError(ResponseWriter& w, int status, std::string_view code) {
  base::http::WriteJsonError(w, status, code);
}

void writeSpecValidationError(ResponseWriter& w, const base::Error& err) {
  base::http::WriteJsonError(w, 422, "SPEC_VALIDATION_ERROR", {.message = true}, err.Message());
}

// The one mapping of store and upload errors. A 500 carries the code alone and its cause stays
// unlogged, since the routes answer nothing that a retry could not tell, except an upload the
// server could not keep: a disk that refuses files is the operator's to see.
void writeStoreError(ResponseWriter& w, const base::Error& err) {
  struct Mapping {
    const base::Error& sentinel;
    int status;
    std::string_view code;
  };
  const Mapping kMappings[] = {
      {ErrConflict, 409, "VERSION_CONFLICT"},
      {ErrIdempotencyReuse, 409, "IDEMPOTENCY_KEY_REUSED"},
      {ErrImageAssetConflict, 409, "CONFLICT"},
      {ErrInvalidInput, 422, "VALIDATION_ERROR"},
      {ErrTaxIDFromCompanyConnection, 422, "TAX_ID_FROM_COMPANY_CONNECTION"},
      {ErrLegalNameFromCompanyConnection, 422, "LEGAL_NAME_FROM_COMPANY_CONNECTION"},
      // A form over 11 MiB fails its parse like a malformed one.
      {base::http::kFormTooLarge, 400, "INVALID_REQUEST"},
      {base::http::kFormUnreadable, 400, "INVALID_REQUEST"},
  };
  for (const Mapping& m : kMappings) {
    if (base::Is(err, m.sentinel)) return writeError(w, m.status, m.code);
  }
  if (base::Is(err, base::http::kFormNotKept)) base::log::Info("print layouts: {}", err.Message());
  base::http::WriteUnmappedError(w, err);
}

// writeData: status and {"data": what put writes}.
void writeData(ResponseWriter& w, int status, const std::function<void(Writer&)>& put) {
  Writer out(base::json::WriteOptions{.trailing_newline = true});
  out.BeginObject().Key("data");
  put(out);
  out.EndObject();
  base::Result<std::string> body = std::move(out).Finish();
  if (!body) return writeError(w, 500, "INTERNAL_ERROR");
  base::http::WriteJsonBody(w, status, *body);
}

void PutTime(Writer& out, base::Time t) { out.String(base::timeutil::FormatRfc3339Nano(t)); }

void PutBase64(Writer& out, const Bytes& bytes) { out.String(base::encoding::Base64Encode(bytes)); }

void PutDouble(Writer& out, double d) {
  base::Result<Value> number = Value::Double(d);
  number ? void(out.Raw(*number)) : void(out.Null());
}

void PutProfile(Writer& out, const CompanyProfile& p) {
  out.BeginObject();
  out.Key("legalName").String(p.LegalName);
  out.Key("taxId").String(p.TaxID);
  out.Key("address").String(p.Address);
  out.Key("phone").String(p.Phone);
  out.Key("email").String(p.Email);
  out.Key("uiPalette").String(p.UIPalette);
  if (!p.LogoMimeType.empty()) out.Key("logoMimeType").String(p.LogoMimeType);
  if (!p.LogoData.empty()) PutBase64(out.Key("logoData"), p.LogoData);
  if (p.LogoPixelWidth != 0) out.Key("logoPixelWidth").Int(p.LogoPixelWidth);
  if (p.LogoPixelHeight != 0) out.Key("logoPixelHeight").Int(p.LogoPixelHeight);
  if (!p.InvoiceStampData.empty()) PutBase64(out.Key("invoiceStampData"), p.InvoiceStampData);
  if (p.InvoiceStampWidthMM != 0) PutDouble(out.Key("invoiceStampWidthMm"), p.InvoiceStampWidthMM);
  if (p.InvoiceStampPixelWidth != 0)
    out.Key("invoiceStampPixelWidth").Int(p.InvoiceStampPixelWidth);
  if (p.InvoiceStampPixelHeight != 0) {
    out.Key("invoiceStampPixelHeight").Int(p.InvoiceStampPixelHeight);
  }
  PutTime(out.Key("updatedAt"), p.UpdatedAt);
  out.Key("taxIdFromCompanyConnection").Bool(p.TaxIDFromCompanyConnection);
  out.Key("legalNameFromCompanyConnection").Bool(p.LegalNameFromCompanyConnection);
  out.EndObject();
}

void PutDefault(Writer& out, const CompanyPrintDefault& d) {
  out.BeginObject();
  out.Key("templateKey").String(d.TemplateKey);
  PutTime(out.Key("updatedAt"), d.UpdatedAt);
  out.EndObject();
}

// One asset written straight into out: the image's Base64 goes in once, without passing through
// a JSON writer's buffer as well.
void AppendAsset(std::string& out, const ImageAsset& a) {
  out += "{\"id\":";
  base::json::AppendQuoted(out, a.ID.ToString());
  out += ",\"name\":";
  base::json::AppendQuoted(out, a.Name);
  out += ",\"mimeType\":";
  base::json::AppendQuoted(out, a.MIMEType);
  out += ",\"data\":\"";
  base::encoding::AppendBase64Encode(out, a.Data);
  out += "\",\"pixelWidth\":" + std::to_string(a.PixelWidth);
  out += ",\"pixelHeight\":" + std::to_string(a.PixelHeight);
  out += ",\"createdAt\":";
  base::json::AppendQuoted(out, base::timeutil::FormatRfc3339Nano(a.CreatedAt));
  out += '}';
}

// ---- requests ----

// decodeJSON: exactly one JSON value within the cap, whose members declare names; false for
// anything else, which the caller answers 400 "INVALID_REQUEST".
bool decodeJSON(Request& req, const std::function<base::Error(const Value&)>& decode) {
  base::Result<std::string> body = req.ReadBody(kMaxJSONBodyBytes);
  if (!body) return false;
  return !base::json::DecodeStrict(*body, kMaxJSONBodyBytes, decode);
}

bool decodeObject(Request& req, const std::function<void(ObjectDecoder&)>& declare) {
  return decodeJSON(req, [&](const Value& v) {
    ObjectDecoder d(v, "");
    declare(d);
    return d.Finish();
  });
}

// A member that may be absent or null, either of which leaves out empty.
template <typename T>
void Member(ObjectDecoder& d, std::string_view name, T& out) {
  d.OptionalWith(name, [&out](const Value& v, const std::string& path) {
    return base::json::DecodeInto(v, path, out);
  });
}

// Bytes sent as standard Base64 with padding.
void Base64Member(ObjectDecoder& d, std::string_view name, Bytes& out) {
  d.OptionalWith(name, [&out](const Value& v, const std::string& path) -> base::Error {
    std::string text;
    if (base::Error err = base::json::DecodeInto(v, path, text)) return err;
    base::Result<std::vector<std::uint8_t>> bytes = base::encoding::Base64Decode(text);
    if (!bytes) return base::Wrap(bytes.error(), path);
    out = std::move(*bytes);
    return {};
  });
}

class Handler {
 public:
  explicit Handler(std::shared_ptr<Store> store) : store_(std::move(store)) {}

  void ServeHTTP(ResponseWriter& w, Request& req) const;

  // The routes of kPrintLayoutRoutes, each given the acting user.
  // getWebPrintTemplates: the presets in key order, rendered now, then the user templates by
  // name in byte order.
  void getWebPrintTemplates(ResponseWriter& w, Request& req, const Uuid&) const {
    struct PresetTemplate {
      std::string Key, Name, Description, HTML, CSS;
      bool IsSystem = false;
    };
    std::vector<PresetTemplate> list;
    for (const auto& [key, entry] : store_->presets().entries()) {
      base::Result<printdesign::RenderedSpec> rendered = printdesign::RenderSpec(entry.spec);
      if (!rendered) return writeError(w, 500, "INTERNAL_ERROR");
      list.push_back(
          {key, key, entry.description, std::move(rendered->html), std::move(rendered->css), true});
    }
    base::Result<std::vector<SpecTemplateSummary>> user = store_->ListSpecTemplates(req.ctx);
    if (!user) return writeStoreError(w, user.error());
    std::ranges::sort(*user, {}, &SpecTemplateSummary::Name);
    for (SpecTemplateSummary& t : *user) {
      list.push_back(
          {t.ID.ToString(), std::move(t.Name), "", std::move(t.HTML), std::move(t.CSS), false});
    }
    writeData(w, 200, [&](Writer& out) {
      out.BeginArray();
      for (const PresetTemplate& t : list) {
        out.BeginObject();
        out.Key("key").String(t.Key);
        out.Key("name").String(t.Name);
        out.Key("description").String(t.Description);
        out.Key("html").String(t.HTML);
        out.Key("css").String(t.CSS);
        out.Key("isSystem").Bool(t.IsSystem);
        out.EndObject();
      }
      out.EndArray();
    });
  }

  void postPrintSpecValidation(ResponseWriter& w, Request& req, const Uuid&) const {
    printdesign::PrintSpec spec;
    if (!decodeJSON(req, [&](const Value& v) { return printdesign::FromJson(v, "", spec); })) {
      return writeError(w, 400, "INVALID_REQUEST");
    }
    if (base::Error err = printdesign::ValidateSpec(spec)) return writeSpecValidationError(w, err);
    writeData(w, 200, [](Writer& out) { out.BeginObject().Key("valid").Bool(true).EndObject(); });
  }

  void postPrintSpecTemplate(ResponseWriter& w, Request& req, const Uuid& actor) const {
    std::string name;
    printdesign::PrintSpec spec;
    const bool read = decodeObject(req, [&](ObjectDecoder& d) {
      Member(d, "name", name);
      d.OptionalWith("spec", [&spec](const Value& v, const std::string& path) {
        return printdesign::FromJson(v, path, spec);
      });
    });
    if (!read) return writeError(w, 400, "INVALID_REQUEST");
    base::Result<MutationResult> created =
        store_->CreateSpecTemplate(req.ctx, actor, name, spec, req.header.Get("Idempotency-Key"));
    if (!created) {
      const base::Error& err = created.error();
      if (base::Is(err, printdesign::ErrInvalidSpec) || base::Is(err, ErrInvalidInput)) {
        return writeSpecValidationError(w, err);
      }
      return writeStoreError(w, err);
    }
    writeData(w, 201, [&](Writer& out) {
      out.BeginObject();
      out.Key("templateId").String(created->TemplateID.ToString());
      out.Key("versionId").String(created->VersionID.ToString());
      out.Key("versionNo").Int(created->VersionNo);
      out.EndObject();
    });
  }

  void getPrintSpecDefaults(ResponseWriter& w, Request&, const Uuid&) const {
    writeData(w, 200, [&](Writer& out) {
      out.BeginArray();
      for (const printdesign::BuiltInDefaultInfo& info : store_->presets().Infos()) {
        out.BeginObject();
        out.Key("Name").String(info.Name);
        out.Key("Description").String(info.Description);
        out.EndObject();
      }
      out.EndArray();
    });
  }

  void getPrintSpecDefault(ResponseWriter& w, Request& req, const Uuid&) const {
    base::Result<const printdesign::builtInDefaultEntry*> entry =
        store_->presets().Lookup(req.PathValue("defaultName"));
    if (!entry) return writeError(w, 404, "NOT_FOUND");
    writeData(w, 200, [&](Writer& out) { out.Raw(printdesign::ToJson((*entry)->spec)); });
  }

  void getCompanyPrintDefault(ResponseWriter& w, Request& req, const Uuid&) const {
    base::Result<std::optional<CompanyPrintDefault>> d = store_->GetCompanyPrintDefault(req.ctx);
    if (!d) return writeStoreError(w, d.error());
    writeData(w, 200, [&](Writer& out) { *d ? PutDefault(out, **d) : void(out.Null()); });
  }

  void putCompanyPrintDefault(ResponseWriter& w, Request& req, const Uuid& actor) const {
    std::string key;
    if (!decodeObject(req, [&](ObjectDecoder& d) { Member(d, "templateKey", key); })) {
      return writeError(w, 400, "INVALID_REQUEST");
    }
    if (key.empty()) return writeError(w, 422, "VALIDATION_ERROR");
    base::Result<CompanyPrintDefault> d = store_->PutCompanyPrintDefault(req.ctx, actor, key);
    if (!d) return writeStoreError(w, d.error());
    writeData(w, 200, [&](Writer& out) { PutDefault(out, *d); });
  }

  void getCompanyProfile(ResponseWriter& w, Request& req, const Uuid&) const {
    base::Result<std::optional<CompanyProfile>> p = store_->GetCompanyProfile(req.ctx);
    if (!p) return writeStoreError(w, p.error());
    writeData(w, 200, [&](Writer& out) { *p ? PutProfile(out, **p) : void(out.Null()); });
  }

  // putCompanyProfile: the request's ten members; the sizes, flags and time are the store's.
  void putCompanyProfile(ResponseWriter& w, Request& req, const Uuid& actor) const {
    CompanyProfile p;
    const bool read = decodeObject(req, [&](ObjectDecoder& d) {
      Member(d, "legalName", p.LegalName);
      Member(d, "taxId", p.TaxID);
      Member(d, "address", p.Address);
      Member(d, "phone", p.Phone);
      Member(d, "email", p.Email);
      Member(d, "uiPalette", p.UIPalette);
      Member(d, "logoMimeType", p.LogoMimeType);
      Base64Member(d, "logoData", p.LogoData);
      Base64Member(d, "invoiceStampData", p.InvoiceStampData);
      Member(d, "invoiceStampWidthMm", p.InvoiceStampWidthMM);
    });
    if (!read) return writeError(w, 400, "INVALID_REQUEST");
    base::Result<CompanyProfile> stored = store_->PutCompanyProfile(req.ctx, actor, std::move(p));
    if (!stored) return writeStoreError(w, stored.error());
    writeData(w, 200, [&](Writer& out) { PutProfile(out, *stored); });
  }

  void getImageAssets(ResponseWriter& w, Request& req, const Uuid&) const {
    // Each image's Base64 goes straight into the chunk that is sent next.
    base::http::JsonListStream list(w);
    base::Error err = store_->EachImageAsset(req.ctx, [&list](const ImageAsset& a) {
      return list.Add([&a](std::string& out) { AppendAsset(out, a); });
    });
    if (!err) return list.Finish();
    // Once part of the list is out, the list cuts the answer as it goes.
    if (!list.started()) writeStoreError(w, err);
  }

  // putImageAsset: a multipart form with the file part "file" and the field "name".
  void putImageAsset(ResponseWriter& w, Request& req, const Uuid& actor) const {
    base::Result<Uuid> id = base::uuid::ParseAnyForm(req.PathValue("assetId"));
    if (!id) return writeError(w, 400, "INVALID_REQUEST");
    base::http::MultipartOptions options;
    options.max_total_bytes = kMaxAssetBodyBytes;
    options.max_part_bytes = kMaxAssetBodyBytes;
    options.memory_limit = kAssetMemoryBytes;
    // The form owns the spilled parts' files, which go with it on every way out.
    base::Result<base::http::MultipartForm> form = base::http::ReadMultipartForm(req, options);
    if (!form) return writeStoreError(w, form.error());
    const base::http::Part* file = nullptr;
    for (const base::http::Part& part : form->parts) {
      // A part without a file name is a form value, not a file.
      if (part.name() == "file" && !part.filename().empty()) {
        file = &part;
        break;
      }
    }
    if (file == nullptr) return writeError(w, 400, "INVALID_REQUEST");
    base::Result<std::string> content = file->ReadAll(kMaxAssetFileBytes);
    if (!content) return writeError(w, 422, "VALIDATION_ERROR");
    const std::string name(form->Value("name").value_or(""));
    base::Result<ImageAsset> asset =
        store_->PutImageAsset(req.ctx, actor, *id, name, Bytes(content->begin(), content->end()));
    if (!asset) return writeStoreError(w, asset.error());
    std::string body = "{\"data\":";
    AppendAsset(body, *asset);
    body += "}\n";
    base::http::WriteJsonBody(w, 200, body);
  }

 private:
  std::shared_ptr<Store> store_;
};

using Serve = void (Handler::*)(ResponseWriter&, Request&, const Uuid&) const;

void writeMethodNotAllowed(ResponseWriter& w) { writeError(w, 405, "METHOD_NOT_ALLOWED"); }

// The mux hands HEAD requests to the GET patterns too; those, like anything the patterns do not
// name, answer 405.
constexpr auto kPrintLayoutRoutes = base::http::MakeRouteTable<Serve>(
    {
        {"GET /api/v1/web-print-templates", &Handler::getWebPrintTemplates},
        {"GET /api/v1/company-print-profile", &Handler::getCompanyProfile},
        {"PUT /api/v1/company-print-profile", &Handler::putCompanyProfile},
        {"GET /api/v1/company-print-default", &Handler::getCompanyPrintDefault},
        {"PUT /api/v1/company-print-default", &Handler::putCompanyPrintDefault},
        {"GET /api/v1/print-image-assets", &Handler::getImageAssets},
        {"PUT /api/v1/print-image-assets/{assetId}", &Handler::putImageAsset},
        {"POST /api/v1/print-spec-validations", &Handler::postPrintSpecValidation},
        {"POST /api/v1/print-spec-templates", &Handler::postPrintSpecTemplate},
        {"GET /api/v1/print-spec-defaults", &Handler::getPrintSpecDefaults},
        {"GET /api/v1/print-spec-defaults/{defaultName}", &Handler::getPrintSpecDefault},
    },
    base::http::UnroutedAnswer<&writeMethodNotAllowed>());

void Handler::ServeHTTP(ResponseWriter& w, Request& req) const {
  const std::optional<Uuid> actor = platform::auth::ActingUserID(req);
  if (!actor) return writeError(w, 401, "UNAUTHENTICATED");
  if (const Serve* serve = kPrintLayoutRoutes.Find(w, req)) (this->**serve)(w, req, *actor);
}

}  // namespace

const std::span<const std::string_view> kRoutes = kPrintLayoutRoutes.Patterns();

base::http::Handler NewHandler(std::shared_ptr<Store> store) {
  auto handler = std::make_shared<const Handler>(std::move(store));
  return [handler](ResponseWriter& w, Request& req) { handler->ServeHTTP(w, req); };
}

}  // namespace printlayout
