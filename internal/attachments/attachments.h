// Attachments of quote versions. Every attachment version's content is one immutable file under
// the attachment directory, named by a random storage key (<root>/ab/cd/abcd…); the uploaded
// name and media type live only in the database. An attachment is a named document with
// numbered versions; a quote version shows live links, each to one version of one attachment at
// a display position.
//
// Every mutation runs in one transaction with its idempotency record and audit event. A file is
// written before its transaction begins and deleted again unless that transaction commits, so a
// failed or replayed request leaves no file behind; a committed row always names a file that
// has reached stable storage.
//
// The store holds no mutable state: the store and the handler are safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/fsutil/unique_fd.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/pg/pool.h"
#include "base/timeutil/clock.h"
#include "base/uuid/uuid.h"
#include "internal/quoteaccess/quoteaccess.h"

namespace attachments {

// The routes this family answers, from the route table beside the handler; the loopback route
// table registers the same list.
extern const std::span<const std::string_view> kRoutes;

// A quote version, attachment, attachment version or stored file that does not exist or is not
// reachable from a live quote.
inline const base::Error ErrNotFound = base::Sentinel("attachment not found");
// A stored file shorter than the size its version recorded: the disk lost part of it, and no
// reader may take what is left for the content.
inline const base::Error kDamagedFile = base::Sentinel("stored attachment file is damaged");
// The target quote version is closed for changes (deleted case, deleted or voided version), or
// a link cannot be added.
inline const base::Error ErrInvalidState = base::Sentinel("attachment state conflict");
// Missing content, a blank file name, a media type with control characters, a blank key.
inline const base::Error ErrInvalidInput = base::Sentinel("invalid attachment input");
inline const base::Error ErrIdempotencyReused = base::Sentinel("idempotency key reused");
// The key and request were claimed by something that never completed the record.
inline const base::Error ErrIncompleteMutation = base::Sentinel("incomplete mutation");
// The acting user is no active local user when the audit event is written.
inline const base::Error ErrActorUnavailable = base::Sentinel("actor is unavailable");

// One attachment version.
struct Version {
  base::uuid::Uuid id;
  int version_no = 0;
  std::string original_filename;  // last path element of the uploaded name
  std::string mime_type;          // as stored, never blank
  std::int64_t size_bytes = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits
  base::Time created_at;
};

// An attachment as one quote version links it.
struct Attachment {
  base::uuid::Uuid id;
  std::string display_name;
  int display_order = 0;
  base::uuid::Uuid current_attachment_version;  // the version this quote version links
  std::vector<Version> versions;                // every version, highest number first
};

// An attachment version linked on another version of the same quote case, which the target may
// link or copy.
struct Candidate {
  base::uuid::Uuid attachment_id;
  base::uuid::Uuid attachment_version_id;
  std::string display_name;
  int version_no = 0;
  std::string original_filename;
  base::uuid::Uuid source_quote_version;
  int source_version_no = 0;
};

struct MutationResult {
  base::uuid::Uuid attachment_id;
  base::uuid::Uuid attachment_version_id;
  friend bool operator==(const MutationResult&, const MutationResult&) = default;
};

// One uploaded file. The operation that receives it releases the content when it ends.
struct Upload {
  std::string filename;
  std::string mime_type;
  std::string display_name;
  std::unique_ptr<base::http::BodyReader> content;  // null: no content
};

// A stored version opened for reading; the file closes with the value.
struct OpenedVersion {
  base::fsutil::UniqueFd file;
  Version version;
};

// What persist wrote.
struct StoredFile {
  std::string storage_key;
  std::string path;
  std::int64_t size_bytes = 0;
  std::string sha256;
};

// The endpoint patterns the idempotency records store.
inline constexpr std::string_view kUploadEndpoint =
    "/api/v1/quote-versions/{versionId}/attachments";
inline constexpr std::string_view kCopyEndpoint =
    "/api/v1/quote-versions/{versionId}/attachment-copies";
inline constexpr std::string_view kVersionEndpoint =
    "/api/v1/quote-versions/{versionId}/attachments/{attachmentId}/versions";
inline constexpr std::string_view kLinkEndpoint =
    "/api/v1/quote-versions/{versionId}/attachment-links";

class Store {
 public:
  // directory is taken as given (NewStore cleans it); access serves the routes' access checks.
  Store(base::pg::Pool pool, std::string directory, base::Clock clock,
        std::shared_ptr<quoteaccess::Store> access);

  // The attachment directory, cleaned ("data/./attachments/" reads "data/attachments").
  const std::string& directory() const { return directory_; }
  const std::shared_ptr<quoteaccess::Store>& access() const { return access_; }

  // <directory>/<key[0:2]>/<key[2:4]>/<key>; ErrNotFound for a key that cannot name a stored
  // file (shorter than four characters, or anything but letters, digits, '-' and '_').
  base::Result<std::string> StoragePath(std::string_view key) const;

  // The stored version when it is reachable: its attachment has no deletion mark and at least
  // one live link on a quote version whose case and state are not deleted (voided counts).
  // ErrNotFound otherwise, and for a file missing on disk; kDamagedFile, naming the version and
  // its storage key, for a file shorter than its size or one that is no regular file (a FIFO, a
  // socket, a device, a folder), found so without waiting on it. No access check: the caller
  // decides.
  base::Result<OpenedVersion> OpenVersion(const base::Context& ctx,
                                          const base::uuid::Uuid& attachment_version_id);

  // The quote version's live links, by display order; empty for a deleted case or version.
  base::Result<std::vector<Attachment>> List(const base::Context& ctx,
                                             const base::uuid::Uuid& quote_version_id);
  // What the target may link: by attachment id, then attachment version id.
  base::Result<std::vector<Candidate>> ListCandidates(const base::Context& ctx,
                                                      const base::uuid::Uuid& quote_version_id);

  // The mutations. Each takes the request's Idempotency-Key as received; a blank one is
  // ErrInvalidInput (after an upload's file was written and deleted again).
  base::Result<MutationResult> Link(const base::Context& ctx, const base::uuid::Uuid& actor,
                                    const base::uuid::Uuid& quote_version_id,
                                    const base::uuid::Uuid& attachment_id,
                                    const base::uuid::Uuid& attachment_version_id,
                                    std::string_view key);
  // A new attachment with version 1, linked last on the quote version.
  base::Result<MutationResult> Create(const base::Context& ctx, const base::uuid::Uuid& actor,
                                      const base::uuid::Uuid& quote_version_id,
                                      std::string_view key, Upload upload);
  // A new attachment with a byte-for-byte copy of a version linked on another version of the
  // target's case; a blank display name takes the source's file name.
  base::Result<MutationResult> Copy(const base::Context& ctx, const base::uuid::Uuid& actor,
                                    const base::uuid::Uuid& quote_version_id,
                                    const base::uuid::Uuid& source_attachment_version_id,
                                    std::string_view display_name, std::string_view key);
  // The attachment's next version, replacing its live link on this quote version at the same
  // display order. Versions are numbered across all quote versions.
  base::Result<MutationResult> CreateVersion(const base::Context& ctx,
                                             const base::uuid::Uuid& actor,
                                             const base::uuid::Uuid& quote_version_id,
                                             const base::uuid::Uuid& attachment_id,
                                             std::string_view key, Upload upload);

  // Writes content to a new file under a new key and syncs it and its folder; ErrInvalidInput
  // for no content or a blank file name. No file remains on failure.
  base::Result<StoredFile> Persist(std::string_view filename, base::http::BodyReader* content);

 private:
  // Persist of upload's content, after refusing a media type with control characters; the
  // content is released either way.
  base::Result<StoredFile> PersistUpload(Upload& upload);
  base::Result<MutationResult> CreateAttachment(const base::Context& ctx,
                                                const base::uuid::Uuid& actor,
                                                const base::uuid::Uuid& quote_version_id,
                                                std::string_view endpoint, std::string_view key,
                                                Upload upload);

  base::pg::Pool pool_;
  std::string directory_;
  base::Clock clock_;
  std::shared_ptr<quoteaccess::Store> access_;
};

// Cannot fail and does not touch the disk (writing a file makes the folders it needs); the
// store has a quote access store of its own over the same pool and clock. An empty clock means
// the system clock.
std::shared_ptr<Store> NewStore(base::pg::Pool pool, std::string_view directory,
                                base::Clock clock = {});

// Removes the temporary files (".upload-…") that a process stopped while writing left in the
// folders of directory's stored files, <directory>/ab/cd/, and nothing else: stored files, any
// other name, links and folders stay. The number removed; an error names a folder that could not
// be read or a file that could not be removed. For the start of the server, before anything
// writes there.
base::Result<std::size_t> RemoveTemporaryFiles(std::string_view directory);

// The seven routes over store.
base::http::Handler NewHandler(std::shared_ptr<Store> store);

}  // namespace attachments
