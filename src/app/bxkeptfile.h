// A small data file read in full on every call, through a descriptor kept open between calls.
#pragma once

#include <sys/types.h>

#include <string>

namespace vexilo {

// Each Read looks the path up again (one stat) and reads the file from the start (one pread),
// where opening, reading to the end and closing take four system calls. A file replaced by a
// rename, removed or created in the meantime is seen at once: the descriptor is only reused
// while the path still names the file that it was opened on. Not shared between threads.
class KeptFile {
 public:
  KeptFile() = default;
  KeptFile(const KeptFile&) = delete;
  KeptFile& operator=(const KeptFile&) = delete;
  ~KeptFile();

  // The whole content; the empty text when the path names no readable regular file. With
  // create, a missing file is created empty (mode 0666 before the umask).
  std::string Read(const std::string& path, bool create = false);

 private:
  void Close();

  int fd_ = -1;
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

}  // namespace vexilo
