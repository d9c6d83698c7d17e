// Trace lines on standard error, captured while cycles run on fake sockets.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "echoround/echoround.h"
#include "echoround/pinger_internal.h"
#include "echoround/trace.h"
#include "echoround/platform/sys_error.h"
#include "tests/fake_net.h"
#include "tests/testutil.h"

namespace echoround {
namespace {

using testutil::FakeNet;
using testutil::FakeSocket;
using namespace std::chrono_literals;

// Sends standard error into a memory file for its scope.
class StderrCapture {
 public:
  StderrCapture() : file_(memfd_create("stderr", MFD_CLOEXEC)), saved_(dup(STDERR_FILENO)) {
    dup2(file_, STDERR_FILENO);
  }
  ~StderrCapture() { Stop(); }
  // Puts standard error back and returns what was written meanwhile.
  std::string Stop() {
    if (saved_ >= 0) {
      dup2(saved_, STDERR_FILENO);
      close(saved_);
      saved_ = -1;
      lseek(file_, 0, SEEK_SET);
      char buf[4096];
      for (ssize_t n; (n = read(file_, buf, sizeof buf)) > 0;) text_.append(buf, static_cast<size_t>(n));
      close(file_);
    }
    return text_;
  }

 private:
  int file_;
  int saved_;
  std::string text_;
};

// True when |line| starts with "YYYY/MM/DD HH:MM:SS ".
bool hasHeader(const std::string& line) {
  static const char kShape[] = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < 20) return false;
  for (size_t i = 0; i < 20; ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return false;
  }
  return true;
}

// The trace texts of |captured|, each line checked for its header and stripped of it.
std::vector<std::string> traceTexts(const std::string& captured) {
  EXPECT_TRUE(captured.empty() || captured.back() == '\n');
  std::vector<std::string> texts;
  for (const auto& line : testutil::splitLines(captured)) {
    EXPECT_TRUE(hasHeader(line)) << line;
    texts.push_back(line.size() >= 20 ? line.substr(20) : line);
  }
  return texts;
}

using testutil::addr;
using testutil::kHere4;
using testutil::kHere6;

size_t count(const std::vector<std::string>& v, const std::string& s) {
  return static_cast<size_t>(std::count(v.begin(), v.end(), s));
}
size_t indexOf(const std::vector<std::string>& v, const std::string& s, size_t from = 0) {
  auto it = std::find(v.begin() + static_cast<std::ptrdiff_t>(from), v.end(), s);
  EXPECT_NE(it, v.end()) << "missing: " << s;
  return static_cast<size_t>(it - v.begin());
}

struct Trace : testutil::PingerOnFakeNet {
  Trace() : PingerOnFakeNet(100ms) {}
  std::vector<std::string> traceRun(Error* err = nullptr) {
    StderrCapture capture;
    Error e = p->Run();
    if (err != nullptr) *err = e;
    return traceTexts(capture.Stop());
  }
};

TEST_F(Trace, WithDebugOffACycleWritesNothing) {
  net.onOpen = [](FakeSocket& s) { testutil::answerRequests(s); };
  p->AddIPAddr(addr(kHere4));
  p->AddIPAddr(addr(kHere6));
  int reports = 0;
  p->OnRecv = [&](const IPAddress&, Duration) { ++reports; };
  EXPECT_TRUE(traceRun().empty());
  EXPECT_EQ(reports, 2);
}

TEST_F(Trace, AFailedOpeningWritesTwoLines) {
  p->Debug = true;
  net.failListen["ip4:icmp"] = platform::sysError("socket", EPERM);
  p->AddIPAddr(addr(kHere4));
  EXPECT_EQ(traceRun(), (std::vector<std::string>{"Run(): Start", "Run(): close(p.ctx.done)"}));
}

TEST_F(Trace, ACycleWithoutTargetsWritesTheDriverAndSendStepLinesInOrder) {
  p->Debug = true;
  EXPECT_EQ(traceRun(), (std::vector<std::string>{
                            "Run(): Start", "Run(): call recvICMP()", "Run(): call sendICMP()",
                            "sendICMP(): Start", "sendICMP(): End", "Run(): close(recvCtx.stop)",
                            "Run(): wait recvICMP()", "Run(): close(p.ctx.done)", "Run(): End"}));
}

TEST_F(Trace, ACycleWithBothFamiliesKeepsEveryThreadsOrder) {
  p->Debug = true;
  net.onOpen = [](FakeSocket& s) { testutil::answerRequests(s); };
  p->AddIPAddr(addr(kHere4));
  p->AddIPAddr(addr(kHere6));
  const auto t = traceRun();

  EXPECT_EQ(count(t, "recvICMP(): Start"), 2u);
  EXPECT_EQ(count(t, "sendICMP(): Invoke goroutine"), 2u);
  EXPECT_EQ(count(t, "sendICMP(): WriteTo End"), 2u);
  EXPECT_EQ(count(t, "Run(): <-recv"), 2u);
  EXPECT_EQ(count(t, "recvICMP(): p.recv <- packet"), 2u);
  EXPECT_EQ(count(t, "recvICMP(): <-ctx.stop"), 2u);
  EXPECT_EQ(count(t, "recvICMP(): wg.Done()"), 2u);
  // Every pass that reads has a start, an end and one outcome.
  const size_t reads = count(t, "recvICMP(): ReadFrom Start");
  EXPECT_EQ(count(t, "recvICMP(): ReadFrom End"), reads);
  EXPECT_EQ(count(t, "recvICMP(): Read Timeout") + count(t, "recvICMP(): p.recv <- packet"), reads);

  // The driver's own lines in their order.
  size_t at = 0;
  for (const char* line : {"Run(): Start", "Run(): call recvICMP()", "Run(): call sendICMP()",
                           "sendICMP(): Start", "sendICMP(): Invoke goroutine",
                           "sendICMP(): Invoke goroutine", "sendICMP(): End", "Run(): <-recv",
                           "Run(): <-recv", "Run(): close(recvCtx.stop)", "Run(): wait recvICMP()",
                           "Run(): close(p.ctx.done)", "Run(): End"}) {
    at = indexOf(t, line, at) + 1;
  }
  // Writers end before the send step does; receivers start after they are called and
  // before the cycle's outcome is stored.
  const size_t sendEnd = indexOf(t, "sendICMP(): End");
  const size_t callRecv = indexOf(t, "Run(): call recvICMP()");
  const size_t ctxDone = indexOf(t, "Run(): close(p.ctx.done)");
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == "sendICMP(): WriteTo End") {
      EXPECT_LT(i, sendEnd);
    }
    if (t[i] == "recvICMP(): Start") {
      EXPECT_GT(i, callRecv);
      EXPECT_LT(i, ctxDone);
    }
  }
}

// With Debug on, a receiver reads with the 100 ms deadline even on a socket that the
// driver can wake (as the fake one is), so that a trace shows the same passes on every
// system: a window of 550 ms has several read timeouts, not only the ones that the end
// of the window and the stop cause.
TEST_F(Trace, WithDebugOnAReceiverKeepsTheReadDeadline) {
  p->Debug = true;
  p->MaxRTT = 550ms;
  p->AddIPAddr(addr(kHere4));  // never answered
  const auto t = traceRun();
  const size_t stop = indexOf(t, "Run(): close(recvCtx.stop)");
  size_t timeouts = 0;
  for (size_t i = 0; i < stop; ++i) timeouts += t[i] == "recvICMP(): Read Timeout";
  EXPECT_GE(timeouts, 4u);
}

TEST_F(Trace, AFailedReadWritesItsErrorAndEndsTheWindow) {
  p->Debug = true;
  p->MaxRTT = 20s;
  net.onOpen = [](FakeSocket& s) { s.FailRead(Error("recvfrom: " + platform::errnoText(EBADF))); };
  p->AddIPAddr(addr(kHere4));
  Error err;
  const auto t = traceRun(&err);
  ASSERT_TRUE(err);
  const size_t op = indexOf(t, "recvICMP(): OpError happen read ip4:icmp 0.0.0.0: recvfrom: bad file descriptor");
  const size_t closeDone = indexOf(t, "recvICMP(): close(ctx.done)", op);
  const size_t wgDone = indexOf(t, "recvICMP(): wg.Done()", closeDone);
  indexOf(t, "Run(): <-recvCtx.done");
  EXPECT_LT(wgDone, indexOf(t, "Run(): close(p.ctx.done)"));
  EXPECT_EQ(count(t, "recvICMP(): <-ctx.stop"), 0u);
}

TEST_F(Trace, DebugSwitchedOnFromACallbackTakesEffectAtTheNextTracePoint) {
  net.onOpen = [](FakeSocket& s) { testutil::answerRequests(s); };
  p->AddIPAddr(addr(kHere4));
  p->OnRecv = [this](const IPAddress&, Duration) { p->Debug = true; };
  const auto t = traceRun();
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(count(t, "Run(): Start"), 0u);
  EXPECT_EQ(t.back(), "Run(): End");
  indexOf(t, "Run(): close(recvCtx.stop)");
}

TEST(TraceHeader, IsTheLocalDateAndTime) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", "XYZ-5", 1);  // five hours east of UTC, no daylight saving
  tzset();
  // The logger reads the precise wall clock; time() may lag it by a clock tick, and so
  // name the second before at a second's turn.
  const auto preciseSeconds = [] {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
  };
  const time_t before = preciseSeconds();
  std::string captured;
  {
    StderrCapture capture;
    internal::logLine("text", "detail");
    captured = capture.Stop();
  }
  const time_t after = preciseSeconds();
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();

  ASSERT_EQ(captured.size(), 20u + 12u);
  bool matched = false;
  for (time_t t = before; t <= after; ++t) {
    const time_t shifted = t + 5 * 3600;
    tm utc{};
    gmtime_r(&shifted, &utc);
    char want[32];
    strftime(want, sizeof want, "%Y/%m/%d %H:%M:%S ", &utc);
    matched = matched || captured == std::string(want) + "text detail\n";
  }
  EXPECT_TRUE(matched) << captured;
}

}  // namespace
}  // namespace echoround
