// The echoround tool: looks a host up, lists its addresses and pings its first IPv4
// address in -c one-second cycles, writing a line per reply and per failed cycle. A line
// that standard output did not take changes nothing in the run, only its exit status.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "echoround/echoround.h"
#include "frontend/flags.h"
#include "frontend/lookup.h"
#include "frontend/report.h"

int main(int argc, char** argv) {
  using namespace echoround;
  using namespace echoround::frontend;

  // Before anything is opened, so that no socket takes the number of a closed stream.
  StdoutLines out(openClosedStdStreams());
  Options opts;
  if (std::optional<int> exitCode = parseFlags(argc, argv, &opts)) return *exitCode;

  std::vector<std::string> addrs;
  if (Error err = lookupHost(opts.host, &addrs)) {
    writeLine(kStderr, "panic: " + err.Text());
    return 2;
  }
  // Lines that did not reach standard output turn a run's exit status 0 into 1; the one
  // line that says why comes last, on standard error.
  const auto finish = [&out](int status) {
    if (Error err = out.failure()) {
      writeLine(kStderr, err.Text());
      return 1;
    }
    return status;
  };
  out.write("List of addresses:");
  for (const std::string& addr : addrs) out.write("\t " + addr);

  std::unique_ptr<Pinger> pinger = NewPinger();
  auto target = std::make_shared<IPAddress>();
  if (Error err = resolveIPAddr(opts.host, target.get())) {
    out.write(err.Text());
    return finish(1);
  }
  pinger->AddIPAddr(target);
  // Called on this thread from inside Run(), so report lines need no lock.
  pinger->OnRecv = [&out](const IPAddress& addr, Duration rtt) {
    out.write(reportLine(addr, rtt));
  };

  // A failed cycle is reported and the next one follows; the exit status stays 0.
  for (std::int64_t i = 0; i < opts.count; ++i) {
    if (Error err = pinger->Run()) out.write(err.Text());
  }
  out.write("finished");
  return finish(0);
}
