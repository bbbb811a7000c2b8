#include "bxkeptfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vexilo {

KeptFile::~KeptFile() { Close(); }

void KeptFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_.clear();
}

std::string KeptFile::Read(const std::string& path, bool create) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    Close();
    if (!create || errno != ENOENT) return "";
    int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return "";
    ::close(fd);
    return "";  // just created: nothing in it yet
  }
  if (!S_ISREG(st.st_mode)) {
    Close();
    return "";
  }
  if (fd_ < 0 || path != path_ || st.st_dev != dev_ || st.st_ino != ino_) {
    Close();
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return "";
    // The path may have been pointed at another file between the stat and the open.
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      Close();
      return "";
    }
    path_ = path;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
  // The size that the stat saw; a write that ends after it is not waited for (as a read an
  // instant earlier), a file cut short meanwhile ends the read early.
  std::string data(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pread(fd_, data.data() + done, data.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  data.resize(done);
  return data;
}

}  // namespace vexilo
