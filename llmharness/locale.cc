// BCP 47 through ICU. ICU parses strictly and maps the legacy (grandfathered) tags and the
// extlang form; the rest of the default canonicalisation is done here, because ICU's own
// canonicalize() also maps individual languages to their macro-language (cmn to zh), which the
// contracts must not do. ICU's headers stay in this file.
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/uloc.h>
#include <unicode/uregion.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "base/unicode/unicode.h"
#include "llmharness/internal.h"
#include "llmharness/kept_answers.h"

namespace llmharness {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The withdrawn two-letter ISO 639 codes and their preferred values, as the registry lists them
// (ICU keeps the same table internally but does not export it).
std::string_view PreferredLanguage(std::string_view language) {
  static constexpr std::pair<std::string_view, std::string_view> kDeprecated[] = {
      {"in", "id"}, {"iw", "he"}, {"ji", "yi"}, {"jw", "jv"}, {"mo", "ro"},
  };
  for (const auto& [from, to] : kDeprecated) {
    if (language == from) return to;
  }
  return language;
}

bool KnownLanguage(std::string_view language) {
  for (const char* const* l = uloc_getISOLanguages(); *l != nullptr; ++l) {
    if (language == *l) return true;
  }
  return false;
}

bool KnownScript(std::string_view script) {
  const std::string s(script);
  return u_getPropertyValueEnum(UCHAR_SCRIPT, s.c_str()) != UCHAR_INVALID_CODE;
}

// The region's preferred code ("BU" gives "MM"), or "" when ICU does not know it.
std::string PreferredRegion(std::string_view region) {
  const std::string r(region);
  UErrorCode status = U_ZERO_ERROR;
  const URegion* known = uregion_getRegionFromCode(r.c_str(), &status);
  if (U_FAILURE(status) || known == nullptr || uregion_getType(known) == URGN_UNKNOWN) return "";
  return uregion_getRegionCode(known);
}

base::Result<std::string> CanonicalLocaleOf(std::string_view text) {
  std::string tag(base::unicode::TrimSpace(text));
  if (tag.empty()) return std::string();
  std::replace(tag.begin(), tag.end(), '_', '-');
  if (!std::all_of(tag.begin(), tag.end(),
                   [](unsigned char c) { return c == '-' || std::isalnum(c); })) {
    return base::Fail(ErrInvalidContract);
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale parsed = icu::Locale::forLanguageTag(Lower(tag), status);
  if (U_FAILURE(status) || parsed.isBogus()) return base::Fail(ErrInvalidContract);
  // ICU has no list of variant subtags, so none can count as known.
  if (std::strlen(parsed.getVariant()) != 0) return base::Fail(ErrInvalidContract);

  std::string language = Lower(parsed.getLanguage());
  if (language.empty()) language = "und";
  language = std::string(PreferredLanguage(language));
  if (!KnownLanguage(language)) return base::Fail(ErrInvalidContract);
  std::string out = language;

  if (const std::string_view script = parsed.getScript(); !script.empty()) {
    if (!KnownScript(script)) return base::Fail(ErrInvalidContract);
    out += "-" + Upper(script.substr(0, 1)) + Lower(script.substr(1));
  }
  if (const std::string_view region = parsed.getCountry(); !region.empty()) {
    const std::string preferred = PreferredRegion(Upper(region));
    if (preferred.empty()) return base::Fail(ErrInvalidContract);
    out += "-" + preferred;
  }

  // Extensions and private use, as ICU writes them back (lower case): the first singleton
  // begins them, since no variant is left.
  std::unique_ptr<icu::StringEnumeration> keywords(parsed.createKeywords(status));
  if (U_SUCCESS(status) && keywords != nullptr && keywords->count(status) > 0) {
    const std::string full = parsed.toLanguageTag<std::string>(status);
    if (U_FAILURE(status)) return base::Fail(ErrInvalidContract);
    std::size_t pos = 0;
    while ((pos = full.find('-', pos)) != std::string::npos) {
      if (pos + 2 < full.size() && full[pos + 2] == '-') break;
      ++pos;
    }
    if (pos != std::string::npos) out += Lower(full.substr(pos));
  }
  return out;
}

}  // namespace

// ICU's parse and the search of its language list cost more than anything else in a contract
// check, and every check of one job asks about the same few tags: each answer is kept. Only so
// many, since a tag may come from a model's output.
base::Result<std::string> canonicalLocale(std::string_view text) {
  static KeptAnswers<base::Result<std::string>> kept(256);
  return kept.Get(std::string(text), [&] { return CanonicalLocaleOf(text); });
}

}  // namespace llmharness
