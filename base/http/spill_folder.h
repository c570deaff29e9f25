// A folder of one upload's own (mode 0700, a random name) for the multipart parts that spill
// out of memory (MultipartOptions::temp_dir), removed with whatever is in it when the object
// goes, whichever way the request ends. The spill files themselves are unnamed, so no name that
// a client sent ever reaches the file system. Declare it before the form it serves, so that the
// folder goes only after the form's files.
#pragma once

#include <string>
#include <string_view>

namespace base::http {

class SpillFolder {
 public:
  // A new folder under root ("" for $TMPDIR, else /tmp); ok() says whether it could be made.
  // log_name names the caller in the log line of a folder that cannot be removed.
  SpillFolder(const std::string& root, std::string_view log_name);
  ~SpillFolder();
  SpillFolder(const SpillFolder&) = delete;
  SpillFolder& operator=(const SpillFolder&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string log_name_;
};

}  // namespace base::http
