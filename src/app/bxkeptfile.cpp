#include "bxkeptfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vexilo {

KeptFile::Descriptor::~Descriptor() {
  if (fd >= 0) ::close(fd);
}

void KeptFile::Forget() {
  std::lock_guard<std::mutex> lock(mutex_);
  open_.reset();
}

std::string KeptFile::Read(const std::string& path, bool create) {
  // Held through the stat: a file kept open can't be freed, so its inode number can't pass to
  // a newer file that another thread opens meanwhile. A match below is then the same file.
  std::shared_ptr<const Descriptor> file;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    file = open_;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    const int error = errno;
    Forget();
    if (!create || error != ENOENT) return "";
    int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) ::close(fd);
    return "";  // just created: nothing in it yet
  }
  if (!S_ISREG(st.st_mode)) {
    Forget();
    return "";
  }
  if (!file || file->path != path || file->dev != st.st_dev || file->ino != st.st_ino) {
    auto fresh = std::make_shared<Descriptor>();
    fresh->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fresh->fd < 0) return "";
    // The path may have been pointed at another file between the stat and the open.
    if (::fstat(fresh->fd, &st) != 0 || !S_ISREG(st.st_mode)) return "";
    fresh->path = path;
    fresh->dev = st.st_dev;
    fresh->ino = st.st_ino;
    file = fresh;
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = file;
  }
  // The size that the stat saw; a write that ends after it is not waited for (as a read an
  // instant earlier), a file cut short meanwhile ends the read early.
  std::string data(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pread(file->fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  data.resize(done);
  return data;
}

}  // namespace vexilo
