/*
 * Keeps one JSON file per paired phone in a private folder of the installation, and works out
 * which phone keys count as confirmed. A save validates the record, takes locks in the database,
 * writes a temporary file and renames it to the peer's id, so a reader meets the old record or the
 * new one. Reads decode that file strictly and validate it again with a configuration freshly
 * built from the authority, our own registered key and the device keys. Stored pairs that no
 * longer validate stay listed but yield no key. Removal compares the stored ids itself and skips
 * that validation.
 */
#include "internal/executionbilling/exchange/peers.h"

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "base/fsutil/errors.h"
#include "base/fsutil/files.h"
#include "base/fsutil/path.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/timeutil/rfc3339.h"
#include "internal/executionbilling/exchange/device_store.h"
#include "internal/executionbilling/exchange/internal.h"
#include "internal/executionbilling/fieldlink/localstate.h"

namespace executionbilling::exchange {
namespace {

using base::json::Value;
using ledger::ErrForbidden;
using ledger::ErrInvalid;
using platform::companyconnection::CompanyBinding;
namespace authority = platform::localtransfer::authority;
namespace pairing = platform::localtransfer::pairing;

// Strict object check: an unknown key fails at once, and so does a count that differs from the
// list. Against the five names of an identity, an object with four of them fails on the count, and
// one with a sixth name fails in the loop.
bool OnlyMembers(const Value& v, std::initializer_list<std::string_view> names) {
  if (!v.is_object()) return false;
  for (const auto& m : v.members()) {
    if (std::find(names.begin(), names.end(), m.key.view()) == names.end()) return false;
  }
  return v.members().size() == names.size();
}

// A missing member and one of another type both give false and leave out untouched. An empty
// string passes, so callers that need content must check for it themselves.
bool PeerText(const Value& v, std::string_view key, std::string& out) {
  const Value* m = v.Find(key);
  if (m == nullptr || !m->is_string()) return false;
  out = std::string(m->string_value());
  return true;
}

// On false the identity may be partly filled, since the generation is stored before the texts are
// read; callers must then discard it.
bool ReadIdentity(const Value* v, platform::localtransfer::verification::Identity& id) {
  if (v == nullptr ||
      !OnlyMembers(*v, {"CompanyID", "Product", "InstallationID", "KeyID", "KeyGeneration"})) {
    return false;
  }
  const Value* generation = v->Find("KeyGeneration");
  // Being a number is not enough: one that has no 64-bit integer value is refused too.
  if (!generation->is_number() || !generation->Int64()) return false;
  id.KeyGeneration = *generation->Int64();
  return PeerText(*v, "CompanyID", id.CompanyID) && PeerText(*v, "Product", id.Product) &&
         PeerText(*v, "InstallationID", id.InstallationID) && PeerText(*v, "KeyID", id.KeyID);
}

std::string HostDisplayName() {
  // The zeroed buffer and the length of one less than its size keep the last byte zero, so a host
  // name cut off at 255 bytes is still a terminated string.
  char name[256] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0) return "";
  return name;
}

}  // namespace

Value ToJson(const PairedTuvo& p) {
  return Value::Object()
      .Set("installationId", Value::String(p.installation_id))
      .Set("displayName", Value::String(p.display_name))
      .Set("status", Value::String(p.status));
}

// The configuration is copied, not moved, so the source still holds its own key bytes and they
// have to be wiped here. This leaves one live copy of the signing key in config after a move, and
// the source's destructor then just clears zeros.
pairingSetup::pairingSetup(pairingSetup&& other) noexcept
    : keys(std::move(other.keys)), config(other.config) {
  explicit_bzero(other.config.SigningPrivateKey.data(), other.config.SigningPrivateKey.size());
}

pairingSetup::~pairingSetup() {
  explicit_bzero(config.SigningPrivateKey.data(), config.SigningPrivateKey.size());
}

// The member names must stay equal to the list in ReadIdentity, which refuses missing and
// additional ones.
Value IdentityJson(const platform::localtransfer::verification::Identity& id) {
  return Value::Object()
      .Set("CompanyID", Value::String(id.CompanyID))
      .Set("Product", Value::String(id.Product))
      .Set("InstallationID", Value::String(id.InstallationID))
      .Set("KeyID", Value::String(id.KeyID))
      .Set("KeyGeneration", Value::Number(id.KeyGeneration));
}

// Writer and reader form a pair: DecodePairRecord accepts exactly these members, so adding or
// renaming one here alone would make newly saved files unreadable and fail the whole peer list.
std::string EncodePairRecord(const pairing::PairRecord& r) {
  return base::json::Write(
      Value::Object()
          .Set("version", Value::String(r.Version))
          .Set("authorityOrigin", Value::String(r.AuthorityOrigin))
          .Set("self", IdentityJson(r.Self))
          .Set("peer", Value::Object()
                           .Set("key", authority::KeyToJson(r.Peer.Key))
                           .Set("displayName", Value::String(r.Peer.DisplayName)))
          .Set("pairedAt", Value::String(base::timeutil::FormatRfc3339Nano(r.PairedAt))));
}

// Checks shape, not meaning: a record with an unknown version or a foreign origin still decodes.
// Comparing those values is left to the callers. Any fault in the text, the key or the time
// becomes ErrInvalid.
base::Result<pairing::PairRecord> DecodePairRecord(std::string_view text) {
  base::Result<Value> v = base::json::Parse(text, {.max_bytes = kMaxPeerFileBytes + 1});
  if (!v || !OnlyMembers(*v, {"version", "authorityOrigin", "self", "peer", "pairedAt"})) {
    return base::Fail(ErrInvalid);
  }
  pairing::PairRecord r;
  std::string paired_at;
  const Value* peer = v->Find("peer");
  if (!PeerText(*v, "version", r.Version) || !PeerText(*v, "authorityOrigin", r.AuthorityOrigin) ||
      !PeerText(*v, "pairedAt", paired_at) || !ReadIdentity(v->Find("self"), r.Self) ||
      !OnlyMembers(*peer, {"key", "displayName"}) ||
      !PeerText(*peer, "displayName", r.Peer.DisplayName)) {
    return base::Fail(ErrInvalid);
  }
  base::Result<authority::Key> key = authority::KeyFromJson(*peer->Find("key"));
  base::Result<base::Time> at = base::timeutil::ParseRfc3339(paired_at);
  if (!key || !at) return base::Fail(ErrInvalid);
  r.Peer.Key = std::move(*key);
  r.PairedAt = *at;
  return r;
}

base::Result<pairing::PairRecord> readTuvoPair(const std::string& path) {
  base::Result<std::string> text = fieldlink::lanReadPrivateFile(path, kMaxPeerFileBytes);
  if (!text) {
    // A file over the limit counts as a malformed record, like bad JSON; other read errors pass
    // through unchanged.
    if (base::Is(text.error(), base::fsutil::kFileTooLarge)) return base::Fail(ErrInvalid);
    return base::Fail(text.error());
  }
  return DecodePairRecord(*text);
}

// Gathers what validating a record needs: our registered identity, the private keys from the
// device folder, the authority and the host name. A failure in any of them ends the call, so no
// half-filled setup reaches a caller.
base::Result<pairingSetup> DeviceStore::pairingConfig(const base::Context& ctx,
                                                      const CompanyBinding& b) {
  base::Result<authority::Key> own = registeredExchangeKey(ctx, b);
  if (!own) return base::Fail(own.error());
  const DeviceSettings d = deviceSettings();
  base::Result<exchangeDeviceKeys> keys =
      loadExchangeDeviceKeys(deviceRoot(d.device_dir, b.installation_id));
  if (!keys) return base::Fail(keys.error());
  const std::string host = HostDisplayName();
  if (host.empty())
    return base::Fail(base::Error("read host name: " + std::string(strerror(errno))));
  pairingSetup setup;
  setup.keys = std::move(*keys);
  setup.config.Authority = std::make_shared<AuthorityDirectory>(d.authority);
  setup.config.Origin = d.device_origin;
  setup.config.Self = own->identity;
  // Taken from setup.keys because the loaded result was moved from just above. The key now exists
  // twice in the setup, and the destructor of pairingSetup clears the copy in config.
  setup.config.SigningPrivateKey = setup.keys.signing;
  setup.config.DisplayName = host;
  return setup;
}

// The parent is prepared before the folder inside it. Reading paths come through here as well as
// saving ones, so listing pairs also prepares both directories.
base::Result<std::string> DeviceStore::pairedDirectory(std::string_view installation_id) {
  const std::string root = deviceRoot(deviceSettings().device_dir, installation_id);
  if (base::Error err = fieldlink::lanPreparePrivateDirectory(root)) return base::Fail(err);
  const std::string folder = base::fsutil::JoinPath({root, kPairedFolder});
  if (base::Error err = fieldlink::lanPreparePrivateDirectory(folder)) return base::Fail(err);
  return folder;
}

base::Error DeviceStore::saveTuvoPair(const base::Context& ctx, const base::uuid::Uuid& actor,
                                      const CompanyBinding& b, const pairing::PairRecord& record) {
  if (base::Error err = checkDeviceBinding(ctx, actor, b)) return err;
  base::Result<pairingSetup> setup = pairingConfig(ctx, b);
  if (!setup) return setup.error();
  if (!pairing::ValidateRecord(ctx, setup->config, record, Now())) return ErrForbidden;
  // The peer's id becomes the file name, so it must be in canonical form before a path is built
  // from it.
  if (!canonicalReferenceID(record.Peer.Key.identity.InstallationID)) return ErrInvalid;
  // The share locks stay until the file is in place; the checks on the pool run beside them.
  base::Result<std::unique_ptr<SideTransaction>> tx = SideTransaction::Begin(ctx, pool_);
  if (!tx) return tx.error();
  if (base::Error err = (*tx)->Run(
          [&](base::pg::Tx& t) { return LockAdminAndBinding(ctx, t, actor, b, false, true); })) {
    return err;
  }
  base::Result<std::string> folder = pairedDirectory(b.installation_id);
  if (!folder) return folder.error();
  const std::string target =
      base::fsutil::JoinPath({*folder, record.Peer.Key.identity.InstallationID + ".json"});
  // A missing target is the normal case of a first pairing. Any other error ends the save before a
  // temporary file exists.
  if (base::Error err = fieldlink::lanWindowsVerify(target, false);
      err && !base::Is(err, base::fsutil::kNotExist)) {
    return err;
  }
  const std::string bytes = EncodePairRecord(record);
  // The same limit as in readTuvoPair, so a record too large to be read back is never put in
  // place.
  if (bytes.size() > kMaxPeerFileBytes) return ErrInvalid;
  // The random part keeps two saves from sharing a temporary file, and the prefix lets
  // ListTuvoPairs pass over one that is still being written. It lies in the target's folder, so
  // the rename stays within one directory.
  const std::string temp = base::fsutil::JoinPath(
      {*folder, std::string(kPairTempPrefix) + base::uuid::NewV4().ToString()});
  base::Result<base::fsutil::UniqueFd> fd = fieldlink::lanCreatePrivateFile(temp);
  if (!fd) return fd.error();
  // Set up after the file was created, so a failed creation removes nothing. It covers each early
  // return below; after a successful rename the old name is gone and the unlink has no effect.
  struct RemoveTemp {
    const std::string& path;
    ~RemoveTemp() { ::unlink(path.c_str()); }
  } remove_temp{temp};
  base::Error err = base::fsutil::WriteAll(fd->get(), bytes);
  // The contents are synced before the rename, so the final name is not given to data still
  // waiting to be written.
  if (!err && ::fsync(fd->get()) != 0) err = base::Error("sync " + temp + ": " + strerror(errno));
  // Released and closed by hand because a destructor could not report a failing close. The first
  // error is kept: a close error after a failed write does not replace it.
  const int raw = fd->Release();
  if (::close(raw) != 0 && !err) err = base::Error("close " + temp + ": " + strerror(errno));
  if (err) return err;
  // The binding may have changed during the disk work, so it is checked once more right before the
  // record becomes visible. A failure here leaves an earlier record for this peer as it was.
  if (base::Error recheck = checkDeviceBinding(ctx, actor, b)) return recheck;
  // Replaces an existing record of the same peer in one step, so pairing a phone again needs no
  // removal first.
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    return base::Error("rename " + temp + ": " + strerror(errno));
  }
  return (*tx)->Commit(ctx);
}

// Deletes one stored pair after matching its ids. It does not call ValidateRecord, so a pair
// listed as REPAIR_REQUIRED can still be removed. Removing an absent pair succeeds, which makes a
// repeated request harmless.
base::Error DeviceStore::RemoveTuvoPair(const base::Context& ctx, const base::uuid::Uuid& actor,
                                        std::string_view id_text) {
  if (!canonicalReferenceID(id_text)) return ErrInvalid;
  base::Result<CompanyBinding> b = deviceBinding(ctx, actor);
  if (!b) return b.error();
  const DeviceSettings d = deviceSettings();
  // The file is examined and deleted inside the transaction, so the locks on the administrator and
  // the binding are held until the unlink is done.
  return base::pg::InTx(ctx, pool_, {}, [&](base::pg::Tx& tx) -> base::Error {
    if (base::Error err = LockAdminAndBinding(ctx, tx, actor, *b, true, true)) return err;
    base::Result<std::string> folder = pairedDirectory(b->installation_id);
    if (!folder) return folder.error();
    const std::string path = base::fsutil::JoinPath({*folder, std::string(id_text) + ".json"});
    base::Result<base::fsutil::FileKind> kind = base::fsutil::LstatKind(path);
    if (!kind)
      return base::Is(kind.error(), base::fsutil::kNotExist) ? base::Error() : kind.error();
    // A record that cannot be read or decoded is not deleted; its error goes back to the caller.
    base::Result<pairing::PairRecord> r = readTuvoPair(path);
    if (!r) return r.error();
    const std::string org = OrganizationText(*b);
    // Only this installation's record of a phone of the sibling product, for this very id.
    if (r->Version != pairing::kVersion || r->AuthorityOrigin != d.device_origin ||
        r->Self.CompanyID != org || r->Self.Product != "varnestra" ||
        r->Self.InstallationID != b->installation_id || r->Peer.Key.identity.CompanyID != org ||
        r->Peer.Key.identity.Product != "tuvo" || r->Peer.Key.identity.InstallationID != id_text) {
      return ErrForbidden;
    }
    // A file that vanished since the look above counts as removed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return base::Error("remove " + path + ": " + strerror(errno));
    }
    return {};
  });
}

namespace {

// Every peer file of the folder, read and validated once: a stray or unreadable file fails the
// whole list. keys, when given, gets the current key of each peer that validates.
base::Result<std::vector<PairedTuvo>> ListTuvoPairs(const base::Context& ctx,
                                                    const std::string& folder,
                                                    const pairing::Config& config, base::Time now,
                                                    std::vector<authority::Key>* keys) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    names.push_back(entry.path().filename().string());
  }
  if (ec) return base::Fail(base::Error("list " + folder + ": " + ec.message()));
  // Directory order is unspecified; sorting gives a stable order to the list and to the keys
  // collected with it.
  std::sort(names.begin(), names.end());
  std::vector<PairedTuvo> out;
  for (const std::string& name : names) {
    if (name.starts_with(kPairTempPrefix)) continue;
    base::Result<pairing::PairRecord> r = readTuvoPair(base::fsutil::JoinPath({folder, name}));
    if (!r) return base::Fail(r.error());
    const std::string& id = r->Peer.Key.identity.InstallationID;
    // The file name must match the id inside. A record for id A copied to B.json fails here, so
    // one phone cannot appear twice under different names.
    if (!canonicalReferenceID(id) || name != id + ".json") return base::Fail(ErrInvalid);
    base::Result<pairing::Peer> peer = pairing::ValidateRecord(ctx, config, *r, now);
    // Failed validation is a status, not an error: the phone stays visible as REPAIR_REQUIRED,
    // adds no key, and the loop goes on with the next file.
    out.push_back({id, r->Peer.DisplayName, peer ? "PAIRED" : "REPAIR_REQUIRED"});
    if (peer && keys != nullptr) keys->push_back(std::move(peer->Key));
  }
  return out;
}

}  // namespace

base::Result<std::vector<PairedTuvo>> DeviceStore::pairedTuvo(const base::Context& ctx,
                                                              const CompanyBinding& b) {
  base::Result<pairingSetup> setup = pairingConfig(ctx, b);
  if (!setup) return base::Fail(setup.error());
  base::Result<std::string> folder = pairedDirectory(b.installation_id);
  if (!folder) return base::Fail(folder.error());
  return ListTuvoPairs(ctx, *folder, setup->config, Now(), nullptr);
}

// Looks up the key of a single peer. A missing, malformed or no longer valid record all give
// ErrForbidden, so the caller cannot tell them apart. The key returned is the one from validation,
// not the one stored in the file.
base::Result<authority::Key> DeviceStore::confirmedTuvoPin(const base::Context& ctx,
                                                           const CompanyBinding& b,
                                                           std::string_view peer_id) {
  if (!canonicalReferenceID(peer_id)) return base::Fail(ErrInvalid);
  base::Result<pairingSetup> setup = pairingConfig(ctx, b);
  if (!setup) return base::Fail(setup.error());
  base::Result<std::string> folder = pairedDirectory(b.installation_id);
  if (!folder) return base::Fail(folder.error());
  base::Result<pairing::PairRecord> r =
      readTuvoPair(base::fsutil::JoinPath({*folder, std::string(peer_id) + ".json"}));
  if (!r) return base::Fail(ErrForbidden);
  base::Result<pairing::Peer> peer = pairing::ValidateRecord(ctx, setup->config, *r, Now());
  if (!peer) return base::Fail(ErrForbidden);
  return peer->Key;
}

base::Result<std::vector<authority::Key>> DeviceStore::confirmedTuvoPins(
    const base::Context& ctx, const base::uuid::Uuid& actor, std::string_view installation_id) {
  base::Result<CompanyBinding> b = deviceBinding(ctx, actor);
  // A failed binding lookup and a request for another installation give the same refusal.
  if (!b || b->installation_id != installation_id) return base::Fail(ErrForbidden);
  // Every accepted connection comes here: one look at the authority for our own key and one
  // validation per peer, keeping the keys of that validation.
  base::Result<pairingSetup> setup = pairingConfig(ctx, *b);
  if (!setup) return base::Fail(setup.error());
  base::Result<std::string> folder = pairedDirectory(b->installation_id);
  if (!folder) return base::Fail(folder.error());
  std::vector<authority::Key> pins;
  base::Result<std::vector<PairedTuvo>> peers =
      ListTuvoPairs(ctx, *folder, setup->config, Now(), &pins);
  if (!peers) return base::Fail(peers.error());
  // Success therefore means at least one key. With three stored phones of which one needs repair,
  // the caller gets two keys; with none valid it gets ErrForbidden instead of an empty list.
  if (pins.empty()) return base::Fail(ErrForbidden);
  return pins;
}

}  // namespace executionbilling::exchange
