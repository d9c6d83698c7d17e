// A socket pair that keeps write boundaries: every write(2) to writeFd() arrives as one
// record, so a test sees exactly how the code under test split its output into writes.
#ifndef ECHOROUND_TESTS_RECORD_CAPTURE_H_
#define ECHOROUND_TESTS_RECORD_CAPTURE_H_

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace echoround::testutil {

class RecordCapture {
 public:
  RecordCapture() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
      ADD_FAILURE() << "socketpair: " << errno;
      return;
    }
    readFd_ = fds[0];
    writeFd_ = fds[1];
  }
  ~RecordCapture() {
    closeWriteEnd();
    if (readFd_ >= 0) close(readFd_);
  }
  RecordCapture(const RecordCapture&) = delete;  // Owns two descriptors.
  RecordCapture& operator=(const RecordCapture&) = delete;

  int writeFd() const { return writeFd_; }
  void closeWriteEnd() {
    if (writeFd_ >= 0) close(writeFd_);
    writeFd_ = -1;
  }

  // Closes this process's write end, then returns every record until all writers have
  // closed theirs (or |timeout| has passed, which fails the test).
  std::vector<std::string> Drain(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    closeWriteEnd();
    std::vector<std::string> records;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (readFd_ >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p = {readFd_, POLLIN, 0};
      if (left.count() <= 0 || (poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)) {
        ADD_FAILURE() << "no end of output within the time limit";
        break;
      }
      char buf[1 << 16];
      ssize_t n = recv(readFd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) break;
      records.emplace_back(buf, static_cast<size_t>(n));
    }
    return records;
  }

 private:
  int readFd_ = -1;
  int writeFd_ = -1;
};

}  // namespace echoround::testutil

#endif  // ECHOROUND_TESTS_RECORD_CAPTURE_H_
