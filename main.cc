// The echoround tool: looks a host up, lists its addresses and pings its first IPv4
// address in -c one-second cycles, writing a line per reply and per failed cycle.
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

  Options opts;
  if (std::optional<int> exitCode = parseFlags(argc, argv, &opts)) return *exitCode;

  std::vector<std::string> addrs;
  if (Error err = lookupHost(opts.host, &addrs)) {
    writeLine(kStderr, "panic: " + err.Text());
    return 2;
  }
  writeLine(kStdout, "List of addresses:");
  for (const std::string& addr : addrs) writeLine(kStdout, "\t " + addr);

  std::unique_ptr<Pinger> pinger = NewPinger();
  auto target = std::make_shared<IPAddress>();
  if (Error err = resolveIPAddr(opts.host, target.get())) {
    writeLine(kStdout, err.Text());
    return 1;
  }
  pinger->AddIPAddr(target);
  // Called on this thread from inside Run(), so report lines need no lock.
  pinger->OnRecv = [](const IPAddress& addr, Duration rtt) {
    writeLine(kStdout, reportLine(addr, rtt));
  };

  // A failed cycle is reported and the next one follows; the exit status stays 0.
  for (std::int64_t i = 0; i < opts.c; ++i) {
    if (Error err = pinger->Run()) writeLine(kStdout, err.Text());
  }
  writeLine(kStdout, "finished");
  return 0;
}
