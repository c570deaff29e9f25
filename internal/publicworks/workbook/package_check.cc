#include "internal/publicworks/workbook/package_check.h"

#include <charconv>
#include <optional>
#include <set>
#include <vector>

#include "base/fsutil/path.h"
#include "base/http/url.h"
#include "base/strings/quote.h"
#include "base/unicode/unicode.h"
#include "base/xml/reader.h"
#include "base/zip/zip.h"

namespace publicworks::workbook {
namespace {

using base::xml::Event;
using base::xml::FindAttribute;

constexpr base::xml::Limits kXmlLimits{.max_depth = 64, .max_elements = INT64_MAX};

constexpr std::string_view kOfficeDocumentType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument";
constexpr std::string_view kWorkbookContentType =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml";
constexpr unsigned char kCompoundFileSignature[8] = {0xD0, 0xCF, 0x11, 0xE0,
                                                     0xA1, 0xB1, 0x1A, 0xE1};

base::Error Refuse(std::string_view code, base::Error cause = {}) {
  return base::WithDetail(std::string(code), PackageError{std::string(code)}, std::move(cause));
}
base::Error RefuseOPC(std::string cause) { return Refuse("INVALID_XLSX_OPC", base::Error(cause)); }

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) { return AsciiLower(a) == AsciiLower(b); }

bool IsSafePartName(std::string_view name) {
  return !name.empty() && name.find('\\') == std::string_view::npos && name.front() != '/' &&
         base::fsutil::CleanPath(name) == name && !name.starts_with("../");
}

bool IsEncryptedPart(std::string_view name) {
  return EqualFold(name, "EncryptedPackage") || EqualFold(name, "EncryptionInfo");
}
bool IsMacroPart(std::string_view lower) {
  return lower == "xl/vbaproject.bin" || lower == "xl/vbaprojectsignature.bin";
}
bool IsExternalPart(std::string_view lower) {
  return lower.starts_with("xl/externallinks/") || lower == "xl/connections.xml";
}
bool IsEmbeddedObjectPart(std::string_view lower) {
  return lower.starts_with("xl/embeddings/") || lower.starts_with("xl/activex/") ||
         lower.starts_with("xl/ctrlprops/");
}
bool IsWorksheetPart(std::string_view name) {
  const std::string lower = AsciiLower(name);
  return lower.starts_with("xl/worksheets/") && lower.ends_with(".xml");
}

// Text that is no valid URL syntax has no scheme.
bool HasUrlScheme(std::string_view target) {
  auto url = base::http::ParseURL(target);
  return url && !url->scheme.empty();
}

bool IsExternalTarget(std::string_view target) {
  const std::string_view t = base::unicode::TrimSpace(target);
  return t.starts_with("//") || HasUrlScheme(t);
}

// The part a relationship of xl/workbook.xml names, if it names a safe one.
std::optional<std::string> ResolveWorkbookRelationshipTarget(std::string_view target) {
  const std::string_view t = base::unicode::TrimSpace(target);
  if (t.empty() || IsExternalTarget(t)) return std::nullopt;
  std::string path(t);
  for (char& c : path)
    if (c == '\\') c = '/';
  path = path.front() == '/' ? path.substr(1) : "xl/" + path;
  path = base::fsutil::CleanPath(path);
  if (!IsSafePartName(path)) return std::nullopt;
  return path;
}

class Package {
 public:
  explicit Package(base::zip::Archive archive) : archive_(std::move(archive)) {}

  const base::zip::Archive& archive() const { return archive_; }
  std::set<std::string>& recorded() { return recorded_; }
  bool Has(std::string_view name) const { return recorded_.contains(std::string(name)); }

  // A metadata part whole, or nullopt when it declares or holds more than the cap.
  std::optional<std::string> ReadMetadata(std::string_view name) const {
    const std::int64_t index = archive_.Find(name);
    if (index < 0) return std::nullopt;
    if (archive_.Entries()[static_cast<std::size_t>(index)].size > kMaxPackageMetadataBytes)
      return std::nullopt;
    auto bytes = archive_.ReadEntry(static_cast<std::uint64_t>(index), kMaxPackageMetadataBytes);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
  }

  // Any part whole, within the archive's caps; nullopt when it cannot be read.
  std::optional<std::string> Read(std::string_view name) const {
    const std::int64_t index = archive_.Find(name);
    if (index < 0) return std::nullopt;
    auto bytes = archive_.ReadEntry(static_cast<std::uint64_t>(index), SIZE_MAX);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
  }

 private:
  base::zip::Archive archive_;
  std::set<std::string> recorded_;
};

// The start tags of a part after its first one, which must be named root. False on an XML error
// or another root; visit sees every later start tag.
template <typename Visit>
bool ForEachStartTag(std::string_view xml, std::string_view root, Visit visit) {
  auto reader = base::xml::Reader::Open(xml, kXmlLimits);
  if (!reader) return false;
  bool first = true;
  for (;;) {
    auto more = reader->Next();
    if (!more) return false;
    if (!*more) return !first;
    if (reader->event() != Event::kStart) continue;
    if (first) {
      if (reader->local_name() != root) return false;
      first = false;
      continue;
    }
    visit(*reader);
  }
}

// Calls visit for each event of a part until it returns true (a finding) or the part ends; an
// XML error ends it with no finding.
template <typename Visit>
bool FindInEvents(std::string_view xml, Visit visit) {
  auto reader = base::xml::Reader::Open(xml, kXmlLimits);
  if (!reader) return false;
  for (;;) {
    auto more = reader->Next();
    if (!more || !*more) return false;
    if (visit(*reader)) return true;
  }
}

struct ContentTypes {
  bool workbook_declared = false;
  bool macro = false;
};

std::optional<ContentTypes> InspectContentTypes(std::string_view xml) {
  ContentTypes found;
  const bool ok = ForEachStartTag(xml, "Types", [&](const base::xml::Reader& e) {
    if (e.local_name() != "Override") return;
    const std::string type = AsciiLower(FindAttribute(e, "ContentType").value_or(""));
    if (FindAttribute(e, "PartName").value_or("") == "/xl/workbook.xml" &&
        type == kWorkbookContentType)
      found.workbook_declared = true;
    if (type.find("macroenabled") != std::string::npos ||
        type.find("macrosheet") != std::string::npos)
      found.macro = true;
  });
  if (!ok) return std::nullopt;
  return found;
}

// Whether any relationship is external; nullopt when the part is no relationship part.
std::optional<bool> HasExternalRelationship(std::string_view xml) {
  bool external = false;
  const bool ok = ForEachStartTag(xml, "Relationships", [&](const base::xml::Reader& e) {
    if (e.local_name() != "Relationship") return;
    if (EqualFold(FindAttribute(e, "TargetMode").value_or(""), "External") ||
        IsExternalTarget(FindAttribute(e, "Target").value_or("")))
      external = true;
  });
  if (!ok) return std::nullopt;
  return external;
}

bool DeclaresWorkbookRelationship(std::string_view xml) {
  return FindInEvents(xml, [](const base::xml::Reader& e) {
    if (e.event() != Event::kStart || e.local_name() != "Relationship") return false;
    std::string_view target = FindAttribute(e, "Target").value_or("");
    if (target.starts_with("/")) target.remove_prefix(1);
    return FindAttribute(e, "Type").value_or("") == kOfficeDocumentType &&
           target == "xl/workbook.xml";
  });
}

std::optional<bool> HasExternalWorkbookReference(std::string_view xml) {
  bool external = false;
  const bool ok = ForEachStartTag(xml, "workbook", [&](const base::xml::Reader& e) {
    if (e.local_name() == "externalReferences" || e.local_name() == "externalReference")
      external = true;
  });
  if (!ok) return std::nullopt;
  return external;
}

// Targets of xl/_rels/workbook.xml.rels, whatever their type; those read before an XML error
// count.
std::vector<std::string> WorkbookRelationshipTargets(const Package& package) {
  std::vector<std::string> targets;
  auto xml = package.Read("xl/_rels/workbook.xml.rels");
  if (!xml) return targets;
  FindInEvents(*xml, [&](const base::xml::Reader& e) {
    if (e.event() != Event::kStart || e.local_name() != "Relationship") return false;
    if (auto part = ResolveWorkbookRelationshipTarget(FindAttribute(e, "Target").value_or("")))
      targets.push_back(std::move(*part));
    return false;
  });
  return targets;
}

// Go's strconv.Atoi below zero; "-0" is not negative.
bool IsNegativeInteger(std::string_view text) {
  const std::string_view t = base::unicode::TrimSpace(text);
  std::int64_t value = 0;
  std::string_view digits = t;
  if (digits.starts_with("+")) digits.remove_prefix(1);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return !digits.empty() && ec == std::errc() && end == digits.data() + digits.size() && value < 0;
}

// The scan stops without a finding at anything it does not follow: the reader refuses those
// cells itself, with every other index outside the shared-string table.
bool HasNegativeSharedStringIndex(const Package& package, std::string_view part) {
  auto xml = package.Read(part);
  if (!xml) return false;
  int depth = 0;  // inside a shared-string cell when > 0
  bool in_value = false;
  bool stopped = false;
  std::string value;
  const bool found = FindInEvents(*xml, [&](const base::xml::Reader& e) {
    switch (e.event()) {
      case Event::kStart:
        if (in_value) {
          stopped = true;
          return true;
        }
        if (depth > 0) {
          ++depth;
          if (e.local_name() == "v") {
            in_value = true;
            value.clear();
          }
        } else if (e.local_name() == "c" && FindAttribute(e, "t").value_or("") == "s") {
          depth = 1;
        }
        return false;
      case Event::kText:
        if (in_value) value += e.text();
        return false;
      case Event::kEnd:
        if (depth == 0) return false;
        if (e.local_name() == "v" && in_value) {
          in_value = false;
          if (IsNegativeInteger(value)) return true;
        }
        --depth;
        return false;
    }
    return false;
  });
  return found && !stopped;
}

base::Error ValidateOPC(Package& package) {
  if (!package.Has("[Content_Types].xml")) return RefuseOPC("[Content_Types].xml is missing");
  if (!package.Has("_rels/.rels")) return RefuseOPC("_rels/.rels is missing");
  if (!package.Has("xl/workbook.xml")) return RefuseOPC("xl/workbook.xml is missing");

  auto types_xml = package.ReadMetadata("[Content_Types].xml");
  if (!types_xml) return RefuseOPC("[Content_Types].xml cannot be read");
  auto types = InspectContentTypes(*types_xml);
  if (!types) return RefuseOPC("[Content_Types].xml is invalid");
  if (types->macro) return Refuse("MACRO_ENABLED_XLSX");
  if (!types->workbook_declared) return RefuseOPC("xl/workbook.xml content type is missing");

  auto rels = package.ReadMetadata("_rels/.rels");
  if (!rels) return RefuseOPC("_rels/.rels cannot be read");
  auto rels_external = HasExternalRelationship(*rels);
  if (!rels_external) return RefuseOPC("_rels/.rels is invalid");
  if (*rels_external) return Refuse("XLSX_EXTERNAL_REFERENCE");
  if (!DeclaresWorkbookRelationship(*rels))
    return RefuseOPC("office document relationship is missing");

  auto workbook = package.ReadMetadata("xl/workbook.xml");
  if (!workbook) return RefuseOPC("xl/workbook.xml cannot be read");
  auto workbook_external = HasExternalWorkbookReference(*workbook);
  if (!workbook_external) return RefuseOPC("xl/workbook.xml is invalid");
  if (*workbook_external) return Refuse("XLSX_EXTERNAL_REFERENCE");

  // Sorted, so that of several faulty parts the same one is always reported.
  std::set<std::string> worksheets;
  for (const std::string& name : package.recorded())
    if (IsWorksheetPart(name)) worksheets.insert(name);
  for (std::string& target : WorkbookRelationshipTargets(package))
    if (package.Has(target)) worksheets.insert(std::move(target));
  for (const std::string& part : worksheets)
    if (HasNegativeSharedStringIndex(package, part))
      return RefuseOPC(part + " has negative shared string index");

  for (const std::string& name : package.recorded()) {
    if (!AsciiLower(name).ends_with(".rels") || name == "_rels/.rels") continue;
    auto xml = package.ReadMetadata(name);
    if (!xml) return RefuseOPC(name + " cannot be read");
    auto external = HasExternalRelationship(*xml);
    if (!external) return RefuseOPC(name + " is invalid");
    if (*external) return Refuse("XLSX_EXTERNAL_REFERENCE");
  }
  return {};
}

}  // namespace

std::string_view PackageErrorCodeOf(const base::Error& err) {
  const PackageError* detail = base::As<PackageError>(err);
  return detail == nullptr ? std::string_view() : std::string_view(detail->code);
}

base::Error ValidatePackage(std::string_view filename, std::string_view content) {
  const std::string name = AsciiLower(base::unicode::TrimSpace(filename));
  if (name.size() < 5 || !name.ends_with(".xlsx")) return Refuse("INVALID_XLSX_EXTENSION");
  if (content.size() > kMaxPackageFileBytes) return Refuse("XLSX_FILE_TOO_LARGE");
  if (content.empty()) return Refuse("INVALID_XLSX_ZIP");
  if (content.size() >= 8 &&
      std::equal(content.begin(), content.begin() + 8, std::begin(kCompoundFileSignature),
                 [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; }))
    return Refuse("UNSUPPORTED_OFFICE_COMPOUND_FILE",
                  base::Error("legacy or encrypted Office compound file"));

  auto archive = base::zip::Archive::Open(
      content, {.entry_bytes = kMaxPackageEntryBytes, .total_bytes = kMaxPackageExpandedBytes});
  if (!archive) return Refuse("INVALID_XLSX_ZIP", archive.error());
  if (archive->Entries().size() > kMaxPackageEntries) return Refuse("XLSX_ENTRY_COUNT_EXCEEDED");

  Package package(std::move(*archive));
  std::uint64_t expanded = 0;
  for (const base::zip::Entry& entry : package.archive().Entries()) {
    if (!IsSafePartName(entry.name) || entry.directory) return RefuseOPC("invalid package path");
    if (package.Has(entry.name))
      return RefuseOPC("duplicate package part " + base::strings::Quote(entry.name));
    const std::string lower = AsciiLower(entry.name);
    if (entry.encrypted || IsEncryptedPart(entry.name)) return Refuse("ENCRYPTED_XLSX");
    if (IsMacroPart(lower)) return Refuse("MACRO_ENABLED_XLSX");
    if (IsExternalPart(lower)) return Refuse("XLSX_EXTERNAL_REFERENCE");
    if (IsEmbeddedObjectPart(lower)) return Refuse("UNSUPPORTED_EMBEDDED_OBJECT");
    if (entry.size > kMaxPackageEntryBytes) return Refuse("XLSX_ENTRY_SIZE_EXCEEDED");
    if (expanded + entry.size > kMaxPackageExpandedBytes)
      return Refuse("XLSX_EXPANDED_SIZE_EXCEEDED");
    package.recorded().insert(entry.name);
    expanded += entry.size;
  }
  return ValidateOPC(package);
}

}  // namespace publicworks::workbook
