// The pure parts of the host lookup: IP literals, hosts file, "hosts:" line, search
// names, DNS responses and the destination address order.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "frontend/lookup.h"
#include "frontend/lookup_internal.h"

namespace echoround::frontend {
namespace {

// Runs the lookup's helper functions on fixed input and compares the results, in many cases as one
// line of text, so that order and spelling are checked together. The address parser comes first,
// because the later helpers ip() and dest() build their values with it. DNS messages are put
// together byte by byte by Response and then read back through readDNSAnswer. Destination
// addresses get their source and prefix length by hand, so no routing table has a say in the
// expected order. The tests share only helpers and constants, so they can run in any order.
std::string texts(const std::vector<IPAddress>& addrs) {
  std::string out;
  for (const IPAddress& a : addrs) out += (out.empty() ? "" : " ") + a.String();
  return out;
}

TEST(IPLiteral, ParsesTheKindThatItsFirstDotOrColonNames) {
  const struct {
    const char* text;
    const char* want;  // address text and byte count, or nullptr for a name
    size_t bytes;
  } kCases[] = {
      {"192.0.2.1", "192.0.2.1", 4},
      {"192.000.002.001", "192.0.2.1", 4},
      {"010.1.1.1", "10.1.1.1", 4},  // leading zeros are not octal
      {"0.0.0.0", "0.0.0.0", 4},
      {"255.255.255.255", "255.255.255.255", 4},
      {"00000000255.0.0.1", "255.0.0.1", 4},
      {"256.0.0.1", nullptr, 0},
      {"1.2.3", nullptr, 0},
      {"1.2.3.4.5", nullptr, 0},
      {"1..2.3", nullptr, 0},
      {"1.2.3.4.", nullptr, 0},
      {".1.2.3", nullptr, 0},
      {"0x7f.0.0.1", nullptr, 0},
      {"1.2.3.-4", nullptr, 0},
      {" 1.2.3.4", nullptr, 0},
      {"1.2.3.4%eth0", nullptr, 0},  // IPv4 has no zone
      {"1.2::3", nullptr, 0},        // dot first: not tried as IPv6
      {"::1", "::1", 16},
      {"::", "::", 16},
      {"2001:db8::1", "2001:db8::1", 16},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1", 16},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1", 16},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", 16},
      {"1::", "1::", 16},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0", 16},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8", 16},
      {"::ffff:192.0.2.1", "192.0.2.1", 16},
      {"::ffff:192.000.002.001", "192.0.2.1", 16},
      {"::192.0.2.1", "::c000:201", 16},
      {"1:2:3:4:5:6:192.0.2.1", "1:2:3:4:5:6:c000:201", 16},
      {"fe80::1%eth0", "fe80::1%eth0", 16},
      {"fe80::1%2", "fe80::1%2", 16},
      {"fe80::1%", nullptr, 0},
      {":::", nullptr, 0},
      {"1:::2", nullptr, 0},
      {"1::2::3", nullptr, 0},
      {":1::2", nullptr, 0},
      {"1::2:", nullptr, 0},
      {"1:2:3:4:5:6:7:8:9", nullptr, 0},
      {"1:2:3:4:5:6:7", nullptr, 0},
      {"1:2:3:4:5:6:7:8::", nullptr, 0},
      {"::1:2:3:4:5:6:7:8", nullptr, 0},
      {"12345::1", nullptr, 0},
      {"g::1", nullptr, 0},
      {"1:2:3:4:5:6:7:1.2.3.4", nullptr, 0},
      {"::ffff:1.2.3", nullptr, 0},
      {"::1.2.3.4:5", nullptr, 0},
      {"::ffff:256.0.0.1", nullptr, 0},
      {"localhost", nullptr, 0},
      {"", nullptr, 0},
      {"a:b", nullptr, 0},  // colon first but no IPv6 form: a name
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    std::optional<IPAddress> got = parseIPLiteral(c.text);
    if (c.want == nullptr) {
      // The streamed text is evaluated only when the expectation fails, that is when got holds an
      // address, so an empty optional is not dereferenced here.
      EXPECT_FALSE(got.has_value()) << got->String();
      continue;
    }
    // ASSERT rather than EXPECT, since the next lines dereference got. A failure therefore ends
    // the whole test, and the remaining cases don't run.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->String(), c.want);
    EXPECT_EQ(got->ip.size(), c.bytes);
  }
}

TEST(HostsFile, GivesTheAddressesOfTheNameInLineOrder) {
  const char* kHosts =
      "# a comment line\n"
      "127.0.0.1\tlocalhost\n"
      "2001:db8::5   dual.test   dual   # the IPv6 one comes first\n"
      "192.000.002.005 Dual.Test\n"
      "\n"
      "   198.51.100.1 other.test dual.test.\n"
      "not-an-address dual.test\n"
      "198.51.100.2\n"
      "#198.51.100.3 dual.test\n"
      "198.51.100.4 first.test dual.test#comment glued to a name\n"
      "fe80::1%lo linklocal.test\r\n"
      "198.51.100.9 last.test";  // no final line feed
  // An empty want means that no address is found. "comment" occurs only behind a "#", and neither
  // "" nor "." may match the line that has an address but no name.
  const struct {
    const char* name;
    const char* want;
  } kCases[] = {
      {"dual.test", "2001:db8::5 192.0.2.5 198.51.100.1 198.51.100.4"},
      {"DUAL.TEST.", "2001:db8::5 192.0.2.5 198.51.100.1 198.51.100.4"},
      {"dual", "2001:db8::5"},  // an alias
      {"localhost", "127.0.0.1"},
      {"linklocal.test", "fe80::1%lo"},
      {"last.test", "198.51.100.9"},
      {"missing.test", ""},
      {"comment", ""},
      {"", ""},
      {".", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(texts(hostsFileAddrs(kHosts, c.name)), c.want);
  }
}

// The system's files are read line by line, and a line longer than the bound makes the
// whole file unreadable; so does a file that has no end of line at all.
TEST(FileLines, GivesEachLineAndRefusesOverLongOnesAndUnreadableFiles) {
  // mkdtemp writes the chosen name over the six X's, so this has to be a writable array and not a
  // pointer to a literal.
  char dir[] = "/tmp/ertlinesXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/file";
  // A small bound keeps the edge cases short: the eight bytes of "12345678" still fit, with or
  // without a line feed after them, while nine bytes make the file fail.
  constexpr std::size_t kMax = 8;
  const struct {
    std::string content;
    bool ok;
    std::vector<std::string> lines;  // those given, also when the file is refused
  } kCases[] = {
      {"a\nbb\n\nccc", true, {"a", "bb", "", "ccc"}},
      {"", true, {}},
      {"12345678\n12345678", true, {"12345678", "12345678"}},
      {"a\n123456789\nb\n", false, {"a"}},
      {"a\n123456789", false, {"a"}},
      // Longer than one read, with the line feed past the bound.
      {std::string(5000, 'x') + "\n", false, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.content.substr(0, 40));
    // The stream is a temporary, destroyed at the end of this statement, so the content is flushed
    // and the file closed before it is read below. Truncating drops what the previous case wrote.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
    std::vector<std::string> lines;
    // Copies each line into a string of its own, so the comparison after the call does not depend
    // on how long the memory behind the view lives.
    const auto collect = [&](std::string_view line) { lines.emplace_back(line); };
    EXPECT_EQ(forEachFileLine(path.c_str(), kMax, collect), c.ok);
    EXPECT_EQ(lines, c.lines);
  }
  // /dev/zero opens and reads well but has neither a line feed nor an end, so only the length
  // bound stops the reading. /tmp is a directory, whose content can't be read as a file's.
  for (const char* unreadable : {"/dev/zero", "/nonexistent/file", "/tmp"}) {
    SCOPED_TRACE(unreadable);
    EXPECT_FALSE(forEachFileLine(unreadable, kMaxFileLine, [](std::string_view) {}));
  }
  std::filesystem::remove_all(dir);
}

// Writes each source as its name followed by "/status" for each status that ends the lookup there,
// so "files [NOTFOUND=return] dns" becomes "files/notfound dns".
std::string sourcesText(const std::vector<HostsSource>& sources) {
  std::string out;
  for (const HostsSource& s : sources) {
    if (!out.empty()) out += " ";
    out += s.name;
    // The statuses besides success on which the lookup stops after this source.
    const char* kNames[] = {"success", "notfound", "unavail", "tryagain"};
    // Starts at 1 to leave out success, which index 0 stands for. The names in kNames must keep
    // the index order of returnOn, or the text would name the wrong status.
    for (int i = 1; i < 4; ++i)
      if (s.returnOn[i]) out += std::string("/") + kNames[i];
  }
  return out;
}

// "files dns" is the fallback both when there is no "hosts:" line and when that line lists no
// source. Source names come out in lower case.
TEST(NsswitchHosts, ReadsSourcesAndActionsOfTheHostsLine) {
  // An action belongs to the source before it, so one at the start of the line has no effect. "!"
  // selects the other statuses: [!UNAVAIL=return] sets notfound and tryagain. A later action
  // replaces an earlier one for the same status, which is why NOTFOUND=continue after
  // NOTFOUND=return leaves plain "files". Unknown statuses and actions are passed over, and a
  // missing "]" does not void the action.
  const struct {
    const char* conf;
    const char* want;
  } kCases[] = {
      {"", "files dns"},
      {"passwd: files\ngroup: files\n", "files dns"},
      {"hosts:\n", "files dns"},
      {"hosts: dns files\n", "dns files"},
      {"hosts:files\n", "files"},
      {"  hosts  :\tfiles   dns  # comment\n", "files dns"},
      {"#hosts: dns\nhosts: files\n", "files"},
      {"hosts: dns\nhosts: files\n", "dns"},  // the first line counts
      {"hostsx: dns\nhosts: files\n", "files"},
      {"hosts: files mdns4_minimal [NOTFOUND=return] dns myhostname\n",
       "files mdns4_minimal/notfound dns myhostname"},
      {"hosts: files [notfound=RETURN] dns\n", "files/notfound dns"},
      {"hosts: resolve [!UNAVAIL=return] files myhostname dns\n",
       "resolve/notfound/tryagain files myhostname dns"},
      {"hosts: files [ NOTFOUND=return  TRYAGAIN=return ] dns\n", "files/notfound/tryagain dns"},
      {"hosts: files [NOTFOUND=return] [NOTFOUND=continue] dns\n", "files dns"},
      {"hosts: files [SUCCESS=merge NOTFOUND=bogus BOGUS=return] dns\n", "files dns"},
      {"hosts: [NOTFOUND=return] files\n", "files"},
      {"hosts: files[NOTFOUND=return]dns\n", "files/notfound dns"},
      {"hosts: files [NOTFOUND=return\n", "files/notfound"},
      {"hosts: FILES DNS\n", "files dns"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.conf);
    EXPECT_EQ(sourcesText(hostsSources(c.conf)), c.want);
  }
}

// A name with at least ndots dots is tried as it stands before the search list, otherwise after
// it: "web.x" has one dot, so it comes first with ndots 1 and last with ndots 2. A trailing dot
// turns the search list off, whatever ndots says, and is itself removed from the result.
TEST(SearchNames, FollowsNdotsAndTheSearchList) {
  const std::vector<std::string> kSearch = {"corp.test", "lab.test."};
  const struct {
    const char* name;
    int ndots;
    // When false, a name without a dot is not tried on its own: "web" gives just the two searched
    // names, while "web.x" is still tried as it stands.
    bool tldQuery;
    std::vector<std::string> search;
    std::vector<std::string> want;
  } kCases[] = {
      {"web", 1, true, kSearch, {"web.corp.test", "web.lab.test", "web"}},
      {"web.x", 1, true, kSearch, {"web.x", "web.x.corp.test", "web.x.lab.test"}},
      {"web.x", 2, true, kSearch, {"web.x.corp.test", "web.x.lab.test", "web.x"}},
      {"web.", 1, true, kSearch, {"web"}},
      {"web.x.", 5, true, kSearch, {"web.x"}},
      {"web", 1, false, kSearch, {"web.corp.test", "web.lab.test"}},
      {"web.x", 1, false, kSearch, {"web.x", "web.x.corp.test", "web.x.lab.test"}},
      {"web", 1, true, {}, {"web"}},
      {"web", 0, true, kSearch, {"web", "web.corp.test", "web.lab.test"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + " ndots:" + std::to_string(c.ndots));
    EXPECT_EQ(searchNames(c.name, c.search, c.ndots, c.tldQuery), c.want);
  }
}

// Builds DNS responses for readDNSAnswer.
class Response {
 public:
  // Writes the 12-byte header and one question. The header has a fixed ID, the response bit set in
  // byte 2 and the response code in the low four bits of byte 3, so rcode must stay within 0 to
  // 15. The question count is 1 and the other counts start at 0.
  Response(const std::string& qname, int rcode) {
    msg_ = {0x12, 0x34, 0x81, static_cast<std::uint8_t>(0x80 | rcode), 0, 1, 0, 0, 0, 0, 0, 0};
    // The question's name starts right after the header, at offset 12, and compression pointers
    // refer to this offset.
    questionAt_ = msg_.size();
    name(qname);
    // Type A and class IN end the question. They stay the same even where a test adds AAAA records
    // to the answer.
    msg_.insert(msg_.end(), {0, 1, 0, 1});
  }
  // A record of |type| for |owner| with |rdata|; |owner| "@" points at the question's
  // name with a compression pointer.
  Response& add(const std::string& owner, int type, const std::vector<std::uint8_t>& rdata) {
    // The two top bits of 0xC0 mark a pointer and the other bits hold the offset, so "@" becomes
    // the bytes 0xC0 0x0C.
    if (owner == "@") {
      msg_.insert(msg_.end(), {0xC0, static_cast<std::uint8_t>(questionAt_)});
    } else {
      name(owner);
    }
    // Type, class IN, a TTL of 60 and the data length, ten bytes in all. Type and length are
    // written into the low byte of their two-byte fields, so both must stay below 256.
    msg_.insert(msg_.end(), {0, static_cast<std::uint8_t>(type), 0, 1, 0, 0, 0, 60, 0,
                             static_cast<std::uint8_t>(rdata.size())});
    msg_.insert(msg_.end(), rdata.begin(), rdata.end());
    // Byte 7 is the low byte of the answer count. It has to grow with each record, as the count
    // tells a reader where the answer section ends.
    ++msg_[7];
    return *this;
  }
  // Uses the private default constructor, which writes no header, so the result is the bare name:
  // "b.test" gives 1 'b' 4 't' 'e' 's' 't' 0, eight bytes.
  static std::vector<std::uint8_t> encoded(const std::string& name) {
    Response r;
    r.name(name);
    return r.msg_;
  }
  // The question's name, as a compression pointer.
  std::vector<std::uint8_t> questionPointer() const {
    return {0xC0, static_cast<std::uint8_t>(questionAt_)};
  }
  // A reference to the live message: a later add() changes it, so the tests that damage a message
  // copy it first.
  std::vector<std::uint8_t>& bytes() { return msg_; }

 private:
  Response() = default;
  // Writes each label behind its length byte and ends with a zero byte. An empty name gives the
  // zero byte alone, and a trailing dot adds nothing, since start then equals the size. Labels
  // must be at most 63 bytes long, because larger length bytes run into the bits that mark a
  // pointer.
  void name(const std::string& n) {
    size_t start = 0;
    while (start < n.size()) {
      size_t dot = n.find('.', start);
      if (dot == std::string::npos) dot = n.size();
      msg_.push_back(static_cast<std::uint8_t>(dot - start));
      msg_.insert(msg_.end(), n.begin() + static_cast<long>(start),
                  n.begin() + static_cast<long>(dot));
      start = dot + 1;
    }
    msg_.push_back(0);
  }
  std::vector<std::uint8_t> msg_;
  size_t questionAt_ = 0;
};

constexpr int kA = 1, kCNAME = 5, kAAAA = 28, kMX = 15;
// The data of an AAAA record for 2001:db8::2.
const std::vector<std::uint8_t> kV6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0,
                                       0,    0,    0,    0,    0, 0, 0, 2};

TEST(DNSAnswer, FollowsTheCNAMEChainAndKeepsAnswerOrder) {
  Response r("www.Example.test", 0);
  r.add("@", kCNAME, Response::encoded("mid.test"))
      .add("unrelated.test", kA, {198, 51, 100, 99})  // not on the chain
      .add("end.test", kA, {192, 0, 2, 7})            // before the CNAME that leads to it
      .add("mid.test", kCNAME, Response::encoded("end.test"))
      .add("End.Test", kAAAA, kV6)
      .add("end.test", kMX, {0, 10, 0})  // another type: skipped
      .add("end.test", kA, {192, 0, 2, 8});
  std::optional<DNSAnswer> got = readDNSAnswer(r.bytes(), "www.example.test");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->rcode, 0);
  EXPECT_EQ(texts(got->addrs), "192.0.2.7 2001:db8::2 192.0.2.8");
}

TEST(DNSAnswer, ReadsCompressedTargetsAndStopsAtLoops) {
  // The CNAME's target is the question's name again: a loop that yields no address.
  Response loop("a.test", 0);
  // The second record's data is a two-byte pointer back to the question's name, so this covers a
  // compressed target and a loop at once. The message still counts as a valid response, one
  // without addresses.
  loop.add("@", kCNAME, Response::encoded("b.test"))
      .add("b.test", kCNAME, loop.questionPointer());
  std::optional<DNSAnswer> got = readDNSAnswer(loop.bytes(), "a.test");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(texts(got->addrs), "");

  // Owners of records written as pointers count like written-out names.
  Response ptr("a.test", 0);
  ptr.add("@", kA, {192, 0, 2, 1});
  got = readDNSAnswer(ptr.bytes(), "a.test.");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(texts(got->addrs), "192.0.2.1");
}

// Two outcomes are kept apart: a well-formed response yields a value, even with an error code and
// no address, whereas a message that can't be read as a response yields none.
TEST(DNSAnswer, GivesTheResponseCodeAndRefusesWhatIsNoResponse) {
  Response nx("gone.test", 3);
  std::optional<DNSAnswer> got = readDNSAnswer(nx.bytes(), "gone.test");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->rcode, kRcodeNXDomain);
  EXPECT_TRUE(got->addrs.empty());

  Response good("a.test", 0);
  // The second record's length field agrees with its three bytes, so the message as a whole is
  // well formed and only this record is dropped.
  good.add("@", kA, {192, 0, 2, 1}).add("@", kA, {1, 2, 3});  // bad A length: skipped
  got = readDNSAnswer(good.bytes(), "a.test");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(texts(got->addrs), "192.0.2.1");

  std::vector<std::uint8_t> query = good.bytes();
  // Clears the top bit of byte 2, turning 0x81 into 0x01.
  query[2] &= 0x7F;  // the query flag: not a response
  EXPECT_FALSE(readDNSAnswer(query, "a.test").has_value());
  std::vector<std::uint8_t> cut = good.bytes();
  // The last record still announces three bytes of data but one is left. The whole message is
  // refused, although the first record is complete.
  cut.resize(cut.size() - 2);  // the last record runs past the end
  EXPECT_FALSE(readDNSAnswer(cut, "a.test").has_value());
  // Three bytes are fewer than the 12 of the header.
  EXPECT_FALSE(readDNSAnswer({0x12, 0x34, 0x81}, "a.test").has_value());
}

// What follows the answer section is not read, as the system's resolver does not read
// it: trailing bytes, and authority or additional records, whole or not.
TEST(DNSAnswer, IgnoresWhatFollowsTheAnswerSection) {
  Response r("a.test", 0);
  r.add("@", kA, {192, 0, 2, 1});
  const std::vector<std::uint8_t> good = r.bytes();
  // Works on a copy, so the cases don't affect each other. Bytes 9 and 11 are the low bytes of the
  // authority and additional counts, which lets a case announce records that the tail holds in
  // part or not at all.
  const auto withTail = [&](const std::vector<std::uint8_t>& tail, int nscount, int arcount) {
    std::vector<std::uint8_t> msg = good;
    msg.insert(msg.end(), tail.begin(), tail.end());
    msg[9] = static_cast<std::uint8_t>(nscount);
    msg[11] = static_cast<std::uint8_t>(arcount);
    return msg;
  };
  const struct {
    const char* why;
    std::vector<std::uint8_t> msg;
  } kCases[] = {
      {"trailing zero bytes", withTail({0, 0, 0, 0, 0}, 0, 0)},
      {"one trailing byte", withTail({0xff}, 0, 0)},
      {"an additional record cut short", withTail({0xC0, 12, 0, 1, 0, 1}, 0, 1)},
      {"authority records that are not there", withTail({}, 3, 0)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    std::optional<DNSAnswer> got = readDNSAnswer(c.msg, "a.test");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->rcode, 0);
    EXPECT_EQ(texts(got->addrs), "192.0.2.1");
  }
  // A name may still point into the bytes after the records, and is read from there.
  Response cname("a.test", 0);
  const std::vector<std::uint8_t> b = Response::encoded("b.test");
  // Past the CNAME record (pointer owner, fixed part, 2-byte pointer) and the A record.
  const std::size_t tail = cname.bytes().size() + (2 + 10 + 2) + (b.size() + 10 + 4);
  cname.add("@", kCNAME, {0xC0, static_cast<std::uint8_t>(tail)}).add("b.test", kA, {192, 0, 2, 2});
  std::vector<std::uint8_t> msg = cname.bytes();
  // Lands exactly at the offset computed above; without these bytes the CNAME's pointer would lead
  // past the end of the message.
  msg.insert(msg.end(), b.begin(), b.end());
  std::optional<DNSAnswer> got = readDNSAnswer(msg, "a.test");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(texts(got->addrs), "192.0.2.2");
}

// ASSERT needs a function that returns void, so a bad literal is reported with EXPECT and an empty
// address stands in for it.
IPAddress ip(const char* text) {
  std::optional<IPAddress> a = parseIPLiteral(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(IPAddress{});
}

// A null source stands for a destination the host has no route to, which makes it unusable.
// prefixLen is the prefix length of the source address and limits how many matching bits count.
Destination dest(const char* addr, const char* source, int prefixLen) {
  Destination d{ip(addr), std::nullopt, prefixLen};
  if (source != nullptr) d.source = ip(source);
  return d;
}

TEST(DestinationOrder, PrefersByTheRulesInTheirOrder) {
  const struct {
    const char* why;
    Destination better;
    Destination worse;
  } kCases[] = {
      {"usable before unusable: no route to the IPv4 address",
       dest("2001:db8::2", "2001:db8::1", 64), dest("192.0.2.2", nullptr, 0)},
      {"usable before unusable, whatever the precedence", dest("192.0.2.2", "192.0.2.1", 24),
       dest("::1", nullptr, 0)},
      {"matching scope: a global source for a link-local destination does not match",
       dest("2001:db8::2", "2001:db8::1", 64), dest("fe80::2%lo", "2001:db8::1", 64)},
      {"matching scope before label: loopback IPv4 from loopback",
       dest("127.0.0.1", "127.0.0.1", 8), dest("198.51.100.1", "127.0.0.1", 8)},
      {"matching label: 6to4 from a 6to4 source", dest("2002:c000:201::1", "2002:c000:201::2", 48),
       dest("2001:db8::2", "2002:c000:201::2", 48)},
      {"matching label before precedence: IPv6 via an IPv6 source beats IPv4 via IPv6",
       dest("2001:db8::2", "2001:db8::1", 64), dest("192.0.2.2", "2001:db8::1", 64)},
      {"higher precedence: IPv4 (35) over Teredo 2001::/32 (5)", dest("192.0.2.2", "192.0.2.1", 24),
       dest("2001:0:5ef5::2", "2001:0:5ef5::1", 64)},
      {"higher precedence: loopback (50) over IPv4 (35)", dest("::1", "::1", 128),
       dest("192.0.2.2", "192.0.2.1", 24)},
      {"higher precedence: other IPv6 (40), 2001:db8:: included, over IPv4 (35)",
       dest("2001:db8::2", "2001:db8::1", 64), dest("192.0.2.2", "192.0.2.1", 24)},
      {"higher precedence: IPv4 (35) over ULA (3)", dest("192.0.2.2", "192.0.2.1", 24),
       dest("fd00::2", "fd00::1", 64)},
      {"smaller scope: link-local over global with both matching", dest("fe80::2%lo", "fe80::1", 64),
       dest("2001:db8::2", "2001:db8::1", 64)},
      {"longest matching prefix in IPv6, up to the source's prefix",
       dest("2001:db8::2", "2001:db8::1", 64), dest("2001:db8:1::2", "2001:db8::1", 64)},
      {"longest matching prefix in IPv4", dest("192.0.2.200", "192.0.2.1", 24),
       dest("198.51.100.2", "192.0.2.1", 24)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    // Checked both ways round, since sorting needs a strict order: at most one of two destinations
    // may come before the other.
    EXPECT_TRUE(preferDestination(c.better, c.worse));
    EXPECT_FALSE(preferDestination(c.worse, c.better));
  }
}

TEST(DestinationOrder, RanksEquallyWhereNoRuleDecides) {
  const struct {
    const char* why;
    Destination a;
    Destination b;
  } kCases[] = {
      {"both unusable", dest("192.0.2.2", nullptr, 0), dest("2001:db8::2", nullptr, 0)},
      {"prefix differs only past the source's prefix length", dest("2001:db8::1:2", "2001:db8::1", 64),
       dest("2001:db8::2", "2001:db8::1", 64)},
      {"IPv4 prefix past a /24", dest("192.0.2.2", "192.0.2.1", 24),
       dest("192.0.2.130", "192.0.2.1", 24)},
      {"IPv4-mapped and plain IPv4 alike", dest("::ffff:192.0.2.2", "192.0.2.1", 24),
       dest("192.0.2.3", "192.0.2.1", 24)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(preferDestination(c.a, c.b));
    EXPECT_FALSE(preferDestination(c.b, c.a));
  }
}

TEST(DestinationOrder, SortIsStableForEqualRanks) {
  std::vector<Destination> d = {
      dest("2001:db8::2", "2001:db8::1", 64), dest("192.0.2.9", "192.0.2.1", 24),
      dest("198.51.100.1", nullptr, 0),       dest("192.0.2.3", "192.0.2.1", 24),
      dest("::1", "::1", 128),
  };
  sortDestinations(&d);
  std::vector<IPAddress> order;
  for (const Destination& x : d) order.push_back(x.addr);
  EXPECT_EQ(texts(order), "::1 2001:db8::2 192.0.2.9 192.0.2.3 198.51.100.1");
}

TEST(Lookup, EmptyHostAndLiteralsNeedNoResolver) {
  // The old entry shows that a failed lookup empties the list instead of leaving earlier results
  // in it.
  std::vector<std::string> addrs = {"stale"};
  Error err = lookupHost("", &addrs);
  EXPECT_EQ(err.Text(), "lookup : no such host");
  EXPECT_TRUE(addrs.empty());
  IPAddress target;
  EXPECT_EQ(resolveIPAddr("", &target).Text(), "lookup : no such host");

  const struct {
    const char* host;
    const char* target;  // nullptr: no suitable address
  } kCases[] = {
      {"192.000.002.001", "192.0.2.1"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"::", "0.0.0.0"},
      {"::1", nullptr},
      {"fe80::1%lo", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.host);
    ASSERT_FALSE(lookupHost(c.host, &addrs));
    // addrs is reused from case to case, so finding exactly one entry also shows that the call
    // replaces the list and does not append to it.
    EXPECT_EQ(addrs, std::vector<std::string>{c.host});  // as typed
    err = resolveIPAddr(c.host, &target);
    if (c.target == nullptr) {
      EXPECT_EQ(err.Text(), std::string("address ") + c.host + ": no suitable address found");
    } else {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(target.String(), c.target);
    }
  }
}

}  // namespace
}  // namespace echoround::frontend
