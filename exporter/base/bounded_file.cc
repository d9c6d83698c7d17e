// Reading a regular file of bounded size without blocking on what lies at its path.
#include "exporter/base/bounded_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "exporter/base/text.h"

namespace echoround::exporter {
namespace {

// The kind of a file that is not a regular one, for the message.
const char* kindText(mode_t mode) {
  return S_ISDIR(mode)    ? "a directory"
         : S_ISFIFO(mode) ? "a FIFO"
         : S_ISCHR(mode)  ? "a character device"
         : S_ISBLK(mode)  ? "a block device"
         : S_ISSOCK(mode) ? "a socket"
                          : "of an unknown kind";
}

std::string readOpen(int fd, std::size_t maxBytes, std::string* text) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return errnoText(errno);
  if (!S_ISREG(st.st_mode)) return std::string(kindText(st.st_mode)) + ", not a regular file";
  const std::string tooLarge = "larger than " + sizeText(maxBytes);
  // A /proc file says 0 here; its bound is kept while it is read.
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > maxBytes) return tooLarge;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errnoText(errno);
    if (n == 0) return "";
    if (text->size() + static_cast<std::size_t>(n) > maxBytes) return tooLarge;
    text->append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string sizeText(std::size_t bytes) {
  constexpr std::size_t kKiB = 1024, kMiB = kKiB * 1024;
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes >= kKiB && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + " bytes";
}

std::string readBoundedFile(const std::string& path, std::size_t maxBytes, std::string* text) {
  text->clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return errnoText(errno);
  const std::string fault = readOpen(fd, maxBytes, text);
  ::close(fd);
  return fault;
}

}  // namespace echoround::exporter
