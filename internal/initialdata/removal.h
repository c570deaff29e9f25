// Private to the package: the steps of RemoveDemoData around its one transaction, exposed so
// that their tests can fail each of them. The demonstration attachment files are moved into a
// stage inside the root before the rows go, moved back when the deletion or the commit fails,
// and deleted with the stage after a successful commit; a move back never overwrites a file.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/pg/tx.h"

namespace initialdata {

struct stagedDemoAttachmentFile {
  std::string original;
  std::string staged;
};

struct StagedDemoAttachments {
  std::string stage;  // empty when the root did not exist
  std::vector<stagedDemoAttachmentFile> files;
};

// LINE sync work outside the demonstration still pending: ErrDemoRemovalLineQueueActive.
base::Error rejectActiveLineSyncQueue(const base::Context& ctx, base::pg::Tx& tx);
// The storage keys of the planned attachments' versions, ascending.
base::Result<std::vector<std::string>> readDemoAttachmentStorageKeys(const base::Context& ctx,
                                                                     base::pg::Tx& tx);
base::Result<StagedDemoAttachments> stageDemoAttachmentFiles(const std::string& root,
                                                             const std::vector<std::string>& keys);
// Whether root, root/k[0:2] and root/k[0:2]/k[2:4] are all real directories (made when create is
// set); a symbolic link or another kind of file among them is ErrUnsafeAttachmentRoot.
base::Result<bool> ensureSafeAttachmentDirectories(const std::string& root, const std::string& key,
                                                   bool create);
base::Error restoreDemoAttachmentFiles(const std::string& stage,
                                       const std::vector<stagedDemoAttachmentFile>& files);
base::Error deleteAndCommitDemoRemoval(const std::function<base::Error()>& delete_plan,
                                       const std::function<base::Error()>& commit,
                                       const std::string& stage,
                                       const std::vector<stagedDemoAttachmentFile>& files);
base::Error finalizeDemoRemovalCommit(const base::Error& commit_err, const std::string& stage,
                                      const std::vector<stagedDemoAttachmentFile>& files);
void removeEmptyAttachmentDirectories(const std::vector<stagedDemoAttachmentFile>& files);

}  // namespace initialdata
