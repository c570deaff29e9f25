/*
 * Builds a chat-completions client that reaches the gateway without a key, and judges its answers
 * by their response headers. ValidateOmniRouteEvidence goes into that client as a policy hook; it
 * fetches each header through EvidenceHeader, and the decision and compression values are then
 * split by ForEachEntry. LoadOmniRouteModels is a separate path: it settles transport errors, then
 * the status, then size and shape, and last filters the entries. There an entry is kept, skipped,
 * or fails the whole catalogue. Both paths cut model names with OmniRouteModelRoot, so a listed
 * model's root is the name its evidence is later compared with.
 */
#include "platform/ai/omniroute_adapter.h"

#include <algorithm>
#include <map>
#include <utility>

#include "base/http/header.h"
#include "base/json/reader.h"
#include "base/strings/strings.h"
#include "base/unicode/unicode.h"

namespace platform::ai {
namespace {

using base::json::Value;

// The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass as
// less than 0x80.
bool IsASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Every response is checked, so the common all-ASCII case compares in place; only other text
// pays for folding a copy of both sides.
bool OmniRouteEqualFold(std::string_view a, std::string_view b) {
  // Both sides must be ASCII for the in-place comparison; one non-ASCII byte in either sends both
  // through the Unicode folding below.
  if (IsASCII(a) && IsASCII(b)) return base::strings::EqualFoldAscii(a, b);
  return base::unicode::ToLower(a) == base::unicode::ToLower(b);
}

// Calls visit(entry) for each part of value split at every ";".
template <typename Visit>
void ForEachEntry(std::string_view value, Visit visit) {
  size_t start = 0;
  while (true) {
    const size_t semi = value.find(';', start);
    // For the last part semi is npos, and substr cuts the huge length off at the end of value. An
    // empty value gives one empty part, and "a;" gives "a" and "", since start may equal the size
    // but never pass it.
    visit(value.substr(start, semi - start));
    if (semi == std::string_view::npos) return;
    start = semi + 1;
  }
}

// The one value of an evidence header, trimmed; a repeated header is never evidence, and a
// required one must be there. The view points into header.
std::optional<std::string_view> EvidenceHeader(const base::http::Header& header,
                                               std::string_view name, bool required) {
  std::optional<std::string_view> found;
  for (const auto& [key, value] : header.fields()) {
    if (!base::http::EqualFold(key, name)) continue;
    // A second field of the same name fails even when both values agree, and even when the header
    // is optional.
    if (found) return std::nullopt;
    found = base::unicode::TrimSpace(value);
  }
  // Callers must tell two results apart: nullopt is a failure, while an empty view means an
  // optional header that is absent or blank.
  if (!found && required) return std::nullopt;
  return found.value_or(std::string_view());
}

// True when key occurs exactly once and has the expected value. matches holds the result of the
// last occurrence, which is enough because found must be 1: "strategy=single;strategy=single"
// counts 2 and fails. An entry is split at its first "=", and entries without one are passed over.
bool HasSingleDecisionValue(std::string_view value, std::string_view key,
                            std::string_view expected) {
  int found = 0;
  bool matches = false;
  ForEachEntry(value, [&](std::string_view entry) {
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) return;
    if (!OmniRouteEqualFold(base::unicode::TrimSpace(entry.substr(0, eq)), key)) return;
    ++found;
    matches = OmniRouteEqualFold(base::unicode::TrimSpace(entry.substr(eq + 1)), expected);
  });
  return found == 1 && matches;
}

// The counterpart for entries without "=": those with one, and empty ones, are not counted.
// "off;level=0" has the single flag "off" and passes; "off;none" has two flags and fails, whatever
// their order.
bool HasSingleFlag(std::string_view value, std::string_view expected) {
  int flags = 0;
  bool matches = false;
  ForEachEntry(value, [&](std::string_view raw) {
    const std::string_view entry = base::unicode::TrimSpace(raw);
    if (entry.empty() || entry.find('=') != std::string_view::npos) return;
    ++flags;
    matches = OmniRouteEqualFold(entry, expected);
  });
  return flags == 1 && matches;
}

// C0, DEL and C1 (U+0080 to U+009F, written C2 80 to C2 9F).
bool HasCatalogControl(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // The bound on i + 1 keeps a text that ends in a lone C2 byte from being read past its end.
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      return true;
    }
  }
  return false;
}

// The limit counts bytes, not characters, and is inclusive: 512 bytes pass, 513 do not. The
// catalogue passes in text that CatalogText has already trimmed.
bool BadCatalogField(std::string_view s) {
  return s.size() > kOmniRouteMaxModelFieldBytes || HasCatalogControl(s);
}

// A text member of a catalogue entry: absent or null reads as "", another type is refused.
bool CatalogText(const Value& entry, std::string_view key, std::string& out) {
  const Value* v = entry.Find(key);
  // out is left as it was, so the "" for an absent member comes from the caller's freshly made
  // record.
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = std::string(base::unicode::TrimSpace(v->string_value()));
  return true;
}

CompletionPolicy OmniRoutePolicy() {
  return CompletionPolicy{.requestHeaders = {{"X-OmniRoute-No-Cache", "true"},
                                             {"x-omniroute-no-memory", "true"},
                                             {"x-omniroute-compression", "off"}},
                          .forceNonStreaming = true,
                          .validateResponse = ValidateOmniRouteEvidence,
                          .usageProvider = std::string(kAdapterOmniRoute)};
}

}  // namespace

std::shared_ptr<OmniRouteAdapter> NewOmniRouteAdapter(std::string model, bool disableThinking,
                                                      base::http::ClientOptions transport,
                                                      std::string baseURL) {
  // These two assignments override whatever the caller put into transport; its other options are
  // passed on.
  transport.timeout = kOmniRouteRequestTimeout;
  transport.follow_redirects = false;
  return std::make_shared<OmniRouteAdapter>(NewOMLXClientWithPolicy(
      std::move(baseURL), std::move(model), std::string(kAuthNone), std::string(), disableThinking,
      std::move(transport), OmniRoutePolicy()));
}

base::Error ValidateOmniRouteEvidence(const base::http::ClientResponse& response,
                                      const std::string& configuredModel) {
  // The hook sees failed answers too. Letting them through here leaves their error to the client's
  // status mapping, so a 500 is not reported as a protocol error.
  if (response.status != 200) return {};
  const base::http::Header& h = response.header;
  const auto decision = EvidenceHeader(h, "X-OmniRoute-Decision", true);
  if (!decision || !HasSingleDecisionValue(*decision, "strategy", "single")) {
    return ErrOmniRouteProtocol;
  }
  const auto provider = EvidenceHeader(h, "X-OmniRoute-Provider", true);
  // The provider header and the decision must name the same provider, compared without case. An
  // empty header is refused first, as it would otherwise match a bare "provider=" in the decision.
  if (!provider || provider->empty() || !HasSingleDecisionValue(*decision, "provider", *provider)) {
    return ErrOmniRouteProtocol;
  }
  const auto model = EvidenceHeader(h, "X-OmniRoute-Model", true);
  // Unlike the provider, the model is compared byte for byte: for the configured "vendor/m-1" the
  // header "m-1" passes, "M-1" and "vendor/m-1" do not.
  if (!model || model->empty() || *model != OmniRouteModelRoot(configuredModel)) {
    return ErrOmniRouteProtocol;
  }
  const auto fallback = EvidenceHeader(h, "X-OmniRoute-Fallback-Attempts", false);
  // Absent, blank and "0" all mean no fallback; the text is compared, not a number, so "00" is
  // refused.
  if (!fallback || (!fallback->empty() && *fallback != "0")) return ErrOmniRouteProtocol;
  const auto cacheHit = EvidenceHeader(h, "X-OmniRoute-Cache-Hit", false);
  if (!cacheHit || (!cacheHit->empty() && !OmniRouteEqualFold(*cacheHit, "false"))) {
    return ErrOmniRouteProtocol;
  }
  const auto compression = EvidenceHeader(h, "X-OmniRoute-Compression", true);
  if (!compression || !HasSingleFlag(*compression, "off")) return ErrOmniRouteProtocol;
  return {};
}

std::string OmniRouteModelRoot(std::string_view model) {
  const std::string_view trimmed = base::unicode::TrimSpace(model);
  const size_t slash = trimmed.rfind('/');
  // A name that ends in "/" has the empty root, since the text after its last slash is empty.
  return std::string(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
}

bool IsOmniRouteAutomaticModel(std::string_view model) {
  const std::string lower = base::unicode::ToLower(base::unicode::TrimSpace(model));
  size_t start = 0;
  while (true) {
    const size_t slash = lower.find('/', start);
    // Whole segments are compared, so "openai/auto" and "Auto/x" are automatic while "autopilot"
    // and "a/auto-1" are not.
    if (std::string_view(lower).substr(start, slash - start) == "auto") return true;
    if (slash == std::string::npos) return false;
    start = slash + 1;
  }
}

std::expected<std::vector<OmniRouteModel>, OmniRouteCatalogFailure> LoadOmniRouteModels(
    const base::Context& ctx, const base::http::Client& client, std::string_view baseURL) {
  using Failure = std::unexpected<OmniRouteCatalogFailure>;
  const auto unavailable = Failure({502, "AI_PROVIDER_GATEWAY_UNAVAILABLE"});
  const auto invalid = Failure({502, "AI_PROVIDER_MODEL_CATALOG_INVALID"});
  auto resp = client.Do(
      ctx, {.method = "GET", .url = std::string(baseURL) + "/models", .header = {}, .body = {}});
  if (!resp) {
    // A time-out shares its code with other transport failures and differs from them by the status
    // 504 alone.
    if (base::Is(resp.error(), base::http::kClientTimeout)) {
      return Failure({504, "AI_PROVIDER_GATEWAY_UNAVAILABLE"});
    }
    // The client stops reading at its cap, so an oversized catalogue shows here.
    if (base::Is(resp.error(), base::http::kResponseTooLarge)) return invalid;
    return unavailable;
  }
  if (resp->status == 401 || resp->status == 403) {
    return Failure({502, "AI_PROVIDER_GATEWAY_AUTH_REQUIRED"});
  }
  if (resp->status != 200) return unavailable;
  // The caller chooses the client and its cap, so the limit is enforced here as well; exactly 1
  // MiB still passes.
  if (resp->body.size() > kOmniRouteMaxResponseBytes) return invalid;

  auto doc = base::json::Parse(resp->body, {.max_bytes = kOmniRouteMaxResponseBytes});
  if (!doc || !doc->is_object()) return invalid;
  const Value* data = doc->Find("data");
  // The entries are counted before any is filtered out, so 2049 automatic ones are refused
  // although none would be listed.
  if (data == nullptr || !data->is_array() || data->elements().size() > kOmniRouteMaxModels) {
    return invalid;
  }
  std::map<std::string, OmniRouteModel> kept;
  for (const Value& entry : data->elements()) {
    if (!entry.is_object()) return invalid;
    OmniRouteModel m;
    if (!CatalogText(entry, "id", m.ID) || !CatalogText(entry, "owned_by", m.OwnedBy) ||
        !CatalogText(entry, "root", m.Root)) {
      return invalid;
    }
    // This skip comes before the checks of the owner and of lengths, so an automatic entry with an
    // empty owner does not fail the catalogue. A member of the wrong type has already failed it
    // above.
    if (IsOmniRouteAutomaticModel(m.ID)) continue;
    if (m.ID.empty() || m.OwnedBy.empty() || BadCatalogField(m.ID) || BadCatalogField(m.OwnedBy)) {
      return invalid;
    }
    if (m.Root.empty()) continue;
    if (BadCatalogField(m.Root)) return invalid;
    // Only concrete models, whose root is their own last path segment, can be configured.
    if (m.Root != OmniRouteModelRoot(m.ID)) continue;
    // try_emplace keeps the first entry of an id, and an identical repeat is dropped. Both roots
    // equal the root of the same id at this point, so a conflict can only come from different
    // owners.
    auto [at, inserted] = kept.try_emplace(m.ID, m);
    if (!inserted && !(at->second == m)) return invalid;
  }
  std::vector<OmniRouteModel> out;
  out.reserve(kept.size());
  // std::map orders its keys byte by byte, the order the screen lists them in.
  for (auto& [id, m] : kept) out.push_back(std::move(m));
  return out;
}

}  // namespace platform::ai
