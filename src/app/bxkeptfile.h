// A small data file read in full on every call, through a descriptor kept open between calls.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>

namespace vexilo {

// Each Read looks the path up again (one stat) and reads the file from the start (one pread),
// where opening, reading to the end and closing take four system calls. A file replaced by a
// rename, removed or created in the meantime is seen at once: the descriptor is only reused
// while the path still names the file that it was opened on. Threads may share one: the lock
// covers only the choice of descriptor, never a read.
class KeptFile {
 public:
  KeptFile() = default;
  KeptFile(const KeptFile&) = delete;
  KeptFile& operator=(const KeptFile&) = delete;

  // The whole content; the empty text when the path names no readable regular file. With
  // create, a missing file is created empty (mode 0666 before the umask).
  std::string Read(const std::string& path, bool create = false);

 private:
  struct Descriptor {
    int fd = -1;
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    ~Descriptor();
  };
  void Forget();

  std::mutex mutex_;
  std::shared_ptr<const Descriptor> open_;  // closed when the last reader lets go of it
};

}  // namespace vexilo
