// The three demonstration PDF documents: where they live in the attachment store, how a file
// left by an earlier attempt is recognised and reused, the rows that attach them to the
// first-layer quote versions, and the removal of the files an attempt created. Only the rows take
// part in the database transaction, so the files are written with a temporary name and a hard
// link, which never replaces a file another writer put there first.
// Functions only, safe for concurrent use; the file system decides races between attempts.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/pg/tx.h"

namespace initialdata {

// An error from errno after a file operation, ENOENT as base::fsutil::kNotExist; the attachment
// files of the installation, the reset and the removal all report their failures so.
base::Error attachmentErrno(std::string_view stage, int err);

struct demoAttachmentFixture {
  std::string_view attachmentID;
  std::string_view versionID;
  std::string_view linkID;
  std::string_view quoteVersionID;
  std::string_view storageKey;  // versionID's 32 hexadecimal digits
  std::string_view displayName;
  std::string_view filename;
  std::string_view content;
};

// The three documents in fixture order, their contents bound to the embedded files.
std::span<const demoAttachmentFixture> demoAttachmentFixtures();

struct storedDemoAttachment {
  const demoAttachmentFixture* fixture = nullptr;
  std::string path;
  std::int64_t size = 0;
  std::string sha256;    // lower-case hexadecimal
  bool created = false;  // this attempt put the file at path; only such files are ever removed
};

// Writes (or reuses) every fixture's file below root, in fixture order. On a failure, what this
// call created is removed again and the fixture's error comes back joined with the removal's.
base::Result<std::vector<storedDemoAttachment>> writeDemoAttachmentFiles(std::string_view root);
base::Result<storedDemoAttachment> writeDemoAttachmentFile(std::string_view root,
                                                           const demoAttachmentFixture& fixture);
// Whether a file equal to the fixture is at path; a missing file is no error, a different one is
// ErrAttachmentResidueMismatch.
base::Result<bool> readExistingDemoAttachment(const std::string& path,
                                              const demoAttachmentFixture& fixture,
                                              storedDemoAttachment& out);
// The file at path when it equals the fixture; a missing file gives base::fsutil::kNotExist.
base::Result<storedDemoAttachment> readMatchingDemoAttachment(const std::string& path,
                                                              const demoAttachmentFixture& fixture);
// The attachment, its version and its link to the quote version; the first failing statement's
// error unwrapped.
base::Error insertDemoAttachment(const base::Context& ctx, base::pg::Tx& tx,
                                 const storedDemoAttachment& stored);
// Removes the files with created set; files already gone are no error.
base::Error removeDemoAttachmentFiles(const std::vector<storedDemoAttachment>& stored);

}  // namespace initialdata
