// A program outside the echoround tree: pings one address (default 127.0.0.1) for one
// cycle through the installed library and says whether it replied.
#include <arpa/inet.h>

#include <cstdio>
#include <memory>

#include <echoround/echoround.h>

int main(int argc, char** argv) {
  const char* text = argc > 1 ? argv[1] : "127.0.0.1";
  auto addr = std::make_shared<echoround::IPAddress>();
  addr->ip.resize(4);
  if (inet_pton(AF_INET, text, addr->ip.data()) != 1) {
    std::fprintf(stderr, "not an IPv4 address: %s\n", text);
    return 2;
  }

  std::unique_ptr<echoround::Pinger> pinger = echoround::NewPinger();
  pinger->AddIPAddr(addr);
  bool replied = false;
  pinger->OnRecv = [&replied](const echoround::IPAddress& from, echoround::Duration rtt) {
    replied = true;
    std::printf("%s replied after %lld ns\n", from.String().c_str(),
                static_cast<long long>(rtt.count()));
  };
  if (echoround::Error err = pinger->Run()) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  if (!replied) std::printf("%s did not reply\n", text);
  return replied ? 0 : 1;
}
