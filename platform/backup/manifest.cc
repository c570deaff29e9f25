/*
 * Turns a Manifest into JSON text and back. Encoding writes the members in a fixed order and
 * leaves out optional parts that are absent. Decoding parses the whole text first, then sends each
 * known root member to a small reader that checks its JSON type and fills one field. The first
 * error ends decoding and no partial manifest is returned. Only the shape is checked here: paths,
 * digests and the version text come back as found.
 */
#include "platform/backup/manifest.h"

#include "base/encoding/hex.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/timeutil/rfc3339.h"

namespace platform::backup {
namespace {

// A manifest of a large attachment store runs to megabytes; this only keeps a wrong file out.
constexpr std::size_t kMaxManifestBytes = std::size_t{1} << 30;

void WriteRecord(base::json::Writer& w, const FileRecord& r) {
  w.BeginObject();
  w.Key("path").String(r.Path);
  w.Key("size").Int(r.Size);
  w.Key("sha256").String(r.SHA256);
  w.EndObject();
}

// Builds the message shared by the readers, for example "member size is not a number".
base::Error TypeError(std::string_view member, std::string_view want) {
  return base::Error("member " + std::string(member) + " is not " + std::string(want));
}

// As in the other readers, null leaves out untouched, so the field keeps the value it had, which
// for a new manifest is its default.
base::Error ReadString(const base::json::Value& v, std::string_view name, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(name, "a string");
  out = std::string(v.string_value());
  return {};
}

base::Error ReadInt(const base::json::Value& v, std::string_view name, std::int64_t& out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return TypeError(name, "a number");
  // Being a number is not enough, since JSON numbers may have fractions or exceed 64 bits; a
  // failed conversion is an error rather than a rounded value.
  auto n = v.Int64();
  if (!n) return TypeError(name, "a 64-bit integer");
  out = *n;
  return {};
}

base::Error ReadTime(const base::json::Value& v, std::string_view name, base::Time& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(name, "a time");
  auto t = base::timeutil::ParseRfc3339(v.string_value());
  if (!t) return base::Wrap(t.error(), std::string(name));
  out = *t;
  return {};
}

// Absent members leave their defaults, so {} yields an empty path, size 0 and an empty digest
// without an error. Callers that need a usable record must check it themselves.
base::Error ReadRecord(const base::json::Value& v, std::string_view name, FileRecord& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return TypeError(name, "an object");
  for (const base::json::Member& m : v.members()) {
    base::Error err;
    if (m.key == "path") err = ReadString(m.value, "path", out.Path);
    if (m.key == "size") err = ReadInt(m.value, "size", out.Size);
    if (m.key == "sha256") err = ReadString(m.value, "sha256", out.SHA256);
    // Checked on each pass, because err starts afresh with the next member.
    if (err) return err;
  }
  return {};
}

base::Error ReadFingerprint(const base::json::Value& v,
                            std::optional<schema::platformdb::Fingerprint>& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return TypeError("businessFingerprint", "an object");
  // Filled locally and moved to out only at the end, so an error leaves out unchanged. A {} still
  // sets it, to an empty map.
  schema::platformdb::Fingerprint map;
  for (const base::json::Member& m : v.members()) {
    // Null is refused for a table entry, though it is accepted for the whole fingerprint and for
    // count and sha256 within an entry.
    if (!m.value.is_object()) return TypeError("businessFingerprint", "a map of objects");
    schema::platformdb::TableFingerprint fp;
    for (const base::json::Member& f : m.value.members()) {
      base::Error err;
      if (f.key == "count") err = ReadInt(f.value, "count", fp.Count);
      if (f.key == "sha256") err = ReadString(f.value, "sha256", fp.SHA256);
      if (err) return err;
    }
    map[std::string(m.key.view())] = std::move(fp);
  }
  out = std::move(map);
  return {};
}

}  // namespace

bool IsLowerHexDigest(std::string_view text) noexcept {
  // A SHA-256 digest has 32 bytes, at two hex digits each.
  return base::encoding::IsLowerHex(text, 64);
}

std::string EncodeManifest(const Manifest& m) {
  base::json::Writer w(base::json::WriteOptions{.indent = true});
  w.BeginObject();
  w.Key("version").String(m.Version);
  w.Key("createdAt").String(base::timeutil::FormatRfc3339Nano(m.CreatedAt));
  w.Key("databaseSnapshotAt").String(base::timeutil::FormatRfc3339Nano(m.DatabaseSnapshotAt));
  w.Key("migrationVersion").Int(m.MigrationVersion);
  w.Key("databaseDump");
  WriteRecord(w, m.DatabaseDump);
  w.Key("attachments").BeginArray();
  for (const FileRecord& r : m.Attachments) WriteRecord(w, r);
  w.EndArray();
  // An absent and an empty fingerprint encode alike, so a manifest decoded from {} loses that
  // distinction when it is written again.
  if (m.BusinessFingerprint && !m.BusinessFingerprint->empty()) {
    w.Key("businessFingerprint").BeginObject();
    for (const auto& [name, fp] : *m.BusinessFingerprint) {
      w.Key(name).BeginObject();
      w.Key("count").Int(fp.Count);
      w.Key("sha256").String(fp.SHA256);
      w.EndObject();
    }
    w.EndObject();
  }
  if (m.ProductExchangeKey) {
    w.Key("productExchangeKey");
    WriteRecord(w, *m.ProductExchangeKey);
  }
  if (m.B2BGatewaySecret) {
    w.Key("b2bGatewaySecret");
    WriteRecord(w, *m.B2BGatewaySecret);
  }
  w.EndObject();
  return w.str();
}

base::Result<Manifest> DecodeManifest(std::string_view text) {
  auto doc = base::json::Parse(text, base::json::ReadOptions{.max_bytes = kMaxManifestBytes});
  if (!doc) return base::Fail(doc.error());
  const base::json::Value& root = *doc;
  if (!root.is_object()) return base::Fail("manifest is not a JSON object");
  Manifest m;
  for (const base::json::Member& member : root.members()) {
    const std::string_view key = member.key.view();
    const base::json::Value& v = member.value;
    // Stays empty for an unknown key, which therefore passes the check at the end of the loop.
    base::Error err;
    if (key == "version") {
      err = ReadString(v, key, m.Version);
    } else if (key == "createdAt") {
      err = ReadTime(v, key, m.CreatedAt);
    } else if (key == "databaseSnapshotAt") {
      err = ReadTime(v, key, m.DatabaseSnapshotAt);
    } else if (key == "migrationVersion") {
      err = ReadInt(v, key, m.MigrationVersion);
    } else if (key == "databaseDump") {
      err = ReadRecord(v, key, m.DatabaseDump);
    } else if (key == "attachments") {
      if (!v.is_null() && !v.is_array()) {
        err = TypeError(key, "an array");
      } else if (v.is_array()) {
        for (const base::json::Value& e : v.elements()) {
          FileRecord r;
          // The break leaves only the inner loop; err is still set and ends decoding below. A null
          // element reads as an empty record and is kept.
          if ((err = ReadRecord(e, key, r))) break;
          m.Attachments.push_back(std::move(r));
        }
      }
    } else if (key == "businessFingerprint") {
      err = ReadFingerprint(v, m.BusinessFingerprint);
    } else if (key == "productExchangeKey" && !v.is_null()) {
      // Null does not reach this branch and so leaves the optional unset, whereas {} produces a
      // present but empty record.
      FileRecord r;
      err = ReadRecord(v, key, r);
      // Stored before err is looked at, which has no effect on failure because m is then dropped.
      m.ProductExchangeKey = std::move(r);
    } else if (key == "b2bGatewaySecret" && !v.is_null()) {
      FileRecord r;
      err = ReadRecord(v, key, r);
      m.B2BGatewaySecret = std::move(r);
    }
    if (err) return base::Fail(err);
  }
  return m;
}

}  // namespace platform::backup
