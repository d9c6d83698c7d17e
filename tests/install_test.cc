// What a user of the installed echoround gets: the files `cmake --install` lays out, the
// shared library's name and symbols, the CMake package and the pkg-config file as outside
// projects use them with either library, the man pages, and the exporter's systemd unit
// and example configuration.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/packaging_util.h"
#include "tests/testutil.h"

namespace echoround {
namespace {

namespace fs = std::filesystem;
using testutil::cacheValue;
using testutil::cutPrefix;
using testutil::describe;
using testutil::exporterPath;
using testutil::kBuildDir;
using testutil::kSourceDir;
using testutil::ProcOptions;
using testutil::ProcResult;
using testutil::readFile;
using testutil::runProcess;
using testutil::sanitizerFlags;
using testutil::splitLines;
using testutil::TempDir;
using testutil::withConfigPlaceholder;
using testutil::words;

// Every file of an install, relative to the prefix.
// |text| with every |from| replaced by |to|.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::set<std::string> expectedFiles() {
  std::set<std::string> out;
  for (const auto& component : testutil::installComponents())
    out.insert(component.files.begin(), component.files.end());
  return out;
}

// The NEEDED entries of ELF file |path|.
std::vector<std::string> neededLibraries(const std::string& path) {
  ProcResult r = runProcess({"readelf", "-d", path});
  EXPECT_EQ(r.exitCode, 0) << describe(r);
  std::vector<std::string> out;
  for (const std::string& line : splitLines(r.out)) {
    const std::size_t at = line.find("Shared library: [");
    if (at != std::string::npos)
      out.push_back(line.substr(at + 17, line.find(']', at) - at - 17));
  }
  return out;
}

bool needs(const std::string& binary, const std::string& library) {
  for (const std::string& lib : neededLibraries(binary))
    if (lib == library) return true;
  return false;
}

// Installs this build folder into a temporary prefix, then moves the prefix elsewhere
// before anything uses it, so that every test also shows the install is relocatable.
class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp.path().empty());
    const std::string staged = tmp.path() + "/staged";
    ProcResult r = runProcess({"cmake", "--install", kBuildDir, "--prefix", staged});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    prefix = tmp.path() + "/moved";
    fs::rename(staged, prefix);
  }

  // Configures the find_package consumer asking for |version| ("" for any), to link
  // |target|.
  ProcResult configureCMakeConsumer(const std::string& version, const std::string& dir,
                                    const std::string& target = "echoround::echoround") {
    const std::string flags = sanitizerFlags();
    return runProcess({"cmake", "-S", kSourceDir + "/tests/consumer/cmake", "-B", dir, "-G",
                       "Ninja", "-DCMAKE_PREFIX_PATH=" + prefix,
                       "-DCMAKE_CXX_COMPILER=" + cacheValue("CMAKE_CXX_COMPILER"),
                       "-DCMAKE_CXX_FLAGS=" + flags, "-DCMAKE_EXE_LINKER_FLAGS=" + flags,
                       "-DECHOROUND_VERSION=" + version, "-DECHOROUND_TARGET=" + target});
  }

  // pkg-config's environment: this install's .pc file only.
  std::vector<std::string> pkgConfigEnv() const {
    return {"PKG_CONFIG_LIBDIR=" + prefix + "/lib/pkgconfig", "PKG_CONFIG_PATH="};
  }

  // Runs a consumer's ping_once against 127.0.0.1, or skips when raw sockets are not
  // available here (the build was checked already). It runs in a namespace of its own,
  // since a raw socket also receives the replies to other programs' pings of 127.0.0.1.
  // |env| is put in front ("NAME=value" words for env(1)).
  void pingOnce(const std::string& binary, const std::vector<std::string>& env = {}) {
    ECHOROUND_REQUIRE_RAW_SOCKETS();
    ECHOROUND_REQUIRE_NETNS();
    std::string why;
    std::unique_ptr<testutil::NetNS> ns = testutil::NetNS::Create(&why);
    ASSERT_TRUE(ns) << why;
    std::vector<std::string> argv = {"env"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(binary);
    ProcResult r = ns->Exec(argv);
    EXPECT_EQ(r.exitCode, 0) << describe(r);
    // "127.0.0.1 replied after N ns" with a positive N.
    std::string_view count;
    ASSERT_TRUE(cutPrefix(r.out, "127.0.0.1 replied after ", &count)) << r.out;
    const std::size_t blank = count.find(' ');
    ASSERT_NE(blank, std::string_view::npos) << r.out;
    EXPECT_EQ(count.substr(blank), " ns\n") << r.out;
    EXPECT_EQ(count.find_first_not_of("0123456789"), blank) << r.out;
    EXPECT_NE(count[0], '0') << r.out;
  }

  TempDir tmp;
  std::string prefix;
};

TEST_F(Install, LaysOutExactlyTheLibrariesHeaderPackageFilesProgramsAndManPages) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(prefix)) {
    // Lexically: fs::relative would resolve the library links to their targets.
    if (!entry.is_directory()) found.push_back(entry.path().lexically_relative(prefix).string());
  }
  EXPECT_EQ(withConfigPlaceholder(found), expectedFiles());
  for (const std::string program : {"bin/echoround", "bin/echoround-exporter"}) {
    if (!fs::exists(prefix + "/" + program)) continue;
    SCOPED_TRACE(program);
    EXPECT_EQ(fs::status(prefix + "/" + program).permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);
  }

  // The development link names the SONAME, which names the file.
  EXPECT_EQ(fs::read_symlink(prefix + "/lib/libechoround.so"), "libechoround.so.0");
  EXPECT_EQ(fs::read_symlink(prefix + "/lib/libechoround.so.0"), "libechoround.so.0.1.0");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(prefix + "/lib/libechoround.so.0.1.0")));

  // Nothing installed may point back into the build or the source tree.
  for (const std::string& file : found) {
    if (file.find(".cmake") == std::string::npos && file.find(".pc") == std::string::npos)
      continue;
    SCOPED_TRACE(file);
    const std::string text = readFile(prefix + "/" + file);
    EXPECT_EQ(text.find(kBuildDir), std::string::npos);
    EXPECT_EQ(text.find(kSourceDir), std::string::npos);
  }
}

// The names that echoround.h marks for export: classes and structs with all their
// members, and functions.
std::set<std::string> markedNames() {
  const std::string header = readFile(kSourceDir + "/echoround/echoround.h");
  std::set<std::string> out;
  const auto word = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
  };
  for (std::string_view kind : {"class ECHOROUND_EXPORT ", "struct ECHOROUND_EXPORT "}) {
    for (std::size_t at = header.find(kind); at != std::string::npos;
         at = header.find(kind, at + 1)) {
      std::size_t end = at + kind.size();
      while (end < header.size() && word(header[end])) ++end;
      out.insert(header.substr(at + kind.size(), end - at - kind.size()));
    }
  }
  // A function: a line that starts with the macro; its name stands before the first "(".
  const std::string function = "\nECHOROUND_EXPORT ";
  for (std::size_t at = header.find(function); at != std::string::npos;
       at = header.find(function, at + 1)) {
    const std::size_t paren = header.find('(', at);
    const std::size_t stop = header.find_first_of(";{", at);
    if (paren == std::string::npos || (stop != std::string::npos && stop < paren)) continue;
    std::size_t begin = paren;
    while (begin > at && word(header[begin - 1])) --begin;
    out.insert(header.substr(begin, paren - begin));
  }
  return out;
}

TEST_F(Install, SharedLibraryHasItsSonameAndExportsOnlyThePublicApi) {
  const std::string lib = prefix + "/lib/libechoround.so.0.1.0";
  ProcResult dynamic = runProcess({"readelf", "-d", lib});
  ASSERT_EQ(dynamic.exitCode, 0) << describe(dynamic);
  EXPECT_NE(dynamic.out.find("Library soname: [libechoround.so.0]"), std::string::npos)
      << dynamic.out;

  const std::set<std::string> marked = markedNames();
  EXPECT_EQ(marked, (std::set<std::string>{"Error", "IPAddress", "NewPinger", "Pinger"}));

  ProcResult nm = runProcess({"nm", "-D", "--defined-only", "-C", lib});
  ASSERT_EQ(nm.exitCode, 0) << describe(nm);
  std::set<std::string> symbols;
  for (const std::string& line : splitLines(nm.out)) {
    // "ADDRESS TYPE NAME"; NAME may contain blanks.
    std::size_t at = line.find(' ');
    if (at == std::string::npos || at + 3 > line.size()) continue;
    symbols.insert(line.substr(at + 3));
  }
  ASSERT_FALSE(symbols.empty()) << nm.out;
  for (std::string name : symbols) {
    SCOPED_TRACE(name);
    for (std::string_view kind : {"typeinfo name for ", "typeinfo for ", "vtable for "}) {
      std::string_view rest;
      if (cutPrefix(name, kind, &rest)) name = std::string(rest);
    }
    std::string_view rest;
    ASSERT_TRUE(cutPrefix(name, "echoround::", &rest)) << "outside namespace echoround";
    const std::size_t end = rest.find_first_of(":([< ");
    EXPECT_EQ(marked.count(std::string(rest.substr(0, end))), 1u)
        << "not part of the marked public API";
  }
  // The API is there, under the names that programs built against it look for.
  for (const char* api : {"echoround::NewPinger()", "echoround::Pinger::Run()",
                          "echoround::Pinger::Stop()",
                          "echoround::Pinger::Err()", "echoround::Pinger::~Pinger()",
                          "echoround::Pinger::AddIPAddr(std::shared_ptr<echoround::IPAddress const>)",
                          "echoround::IPAddress::String[abi:cxx11]() const"}) {
    SCOPED_TRACE(api);
    EXPECT_EQ(symbols.count(api), 1u);
  }
}

TEST_F(Install, PkgConfigGivesTheProjectVersionIncludeDirAndLibrary) {
  ProcOptions opts;
  opts.env = pkgConfigEnv();
  ProcResult version = runProcess({"pkg-config", "--modversion", "echoround"}, opts);
  ASSERT_EQ(version.exitCode, 0) << describe(version);
  EXPECT_EQ(version.out, cacheValue("CMAKE_PROJECT_VERSION") + "\n");

  const std::string pcdir = prefix + "/lib/pkgconfig/../..";
  const std::vector<std::string> shared = {"-I" + pcdir + "/include", "-L" + pcdir + "/lib",
                                           "-lechoround"};
  ProcResult flags = runProcess({"pkg-config", "--cflags", "--libs", "echoround"}, opts);
  ASSERT_EQ(flags.exitCode, 0) << describe(flags);
  EXPECT_EQ(words(flags.out), shared);
  // A static link also needs the thread library.
  std::vector<std::string> all = shared;
  all.push_back("-pthread");
  ProcResult staticFlags =
      runProcess({"pkg-config", "--cflags", "--libs", "--static", "echoround"}, opts);
  ASSERT_EQ(staticFlags.exitCode, 0) << describe(staticFlags);
  EXPECT_EQ(words(staticFlags.out), all);
}

TEST_F(Install, FindPackageConsumersBuildWithEitherLibraryAndPing) {
  struct Case {
    std::string target;
    bool shared;
  };
  for (const Case& c : {Case{"echoround::echoround", true},
                        Case{"echoround::echoround_static", false}}) {
    SCOPED_TRACE(c.target);
    const std::string dir = tmp.path() + "/cmake-consumer-" + (c.shared ? "shared" : "static");
    ProcResult conf = configureCMakeConsumer("0.1", dir, c.target);
    ASSERT_EQ(conf.exitCode, 0) << describe(conf);
    ProcResult build = runProcess({"cmake", "--build", dir});
    ASSERT_EQ(build.exitCode, 0) << describe(build);
    // The package found is the one just installed, not one of the system's.
    EXPECT_NE(readFile(dir + "/CMakeCache.txt")
                  .find("echoround_DIR:PATH=" + prefix + "/lib/cmake/echoround"),
              std::string::npos);
    EXPECT_EQ(needs(dir + "/ping_once", "libechoround.so.0"), c.shared);
    // The shared one finds the library through the run path that CMake gives programs
    // in their build folder.
    pingOnce(dir + "/ping_once");
  }
}

TEST_F(Install, FindPackageAcceptsOnlyVersionsOfTheSameMinorRelease) {
  const std::string version = cacheValue("CMAKE_PROJECT_VERSION");
  const std::string major = cacheValue("CMAKE_PROJECT_VERSION_MAJOR");
  const std::string minor = cacheValue("CMAKE_PROJECT_VERSION_MINOR");
  const int minorNumber = std::stoi(minor);
  struct Case {
    std::string asked;
    bool found;
  };
  const std::vector<Case> cases = {
      {"", true},
      {version, true},
      {major + "." + minor, true},
      {major + "." + std::to_string(minorNumber + 1), false},
      {std::to_string(std::stoi(major) + 1) + ".0", false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("asked for \"" + cases[i].asked + "\"");
    ProcResult conf = configureCMakeConsumer(cases[i].asked,
                                             tmp.path() + "/version-" + std::to_string(i));
    EXPECT_EQ(conf.exitCode == 0, cases[i].found) << describe(conf);
  }
}

TEST_F(Install, PkgConfigConsumersBuildWithEitherLibraryAndPing) {
  for (const std::string link : {"shared", "static"}) {
    SCOPED_TRACE(link);
    const std::string dir = tmp.path() + "/pkgconfig-consumer-" + link;
    fs::create_directory(dir);
    ProcOptions opts;
    const std::string flags = sanitizerFlags();
    opts.env = pkgConfigEnv();
    for (std::string var : {"CXX=" + cacheValue("CMAKE_CXX_COMPILER"), "CXXFLAGS=" + flags,
                            "LDFLAGS=" + flags})
      opts.env.push_back(var);
    ProcResult build = runProcess({"make", "-C", dir, "-f",
                                   kSourceDir + "/tests/consumer/pkgconfig/Makefile",
                                   "LINK=" + link},
                                  opts);
    ASSERT_EQ(build.exitCode, 0) << describe(build);
    EXPECT_EQ(needs(dir + "/ping_once", "libechoround.so.0"), link == "shared");
    // A program linked this way finds the library where the system's linker looks, or
    // through LD_LIBRARY_PATH for a prefix of its own.
    pingOnce(dir + "/ping_once", {"LD_LIBRARY_PATH=" + prefix + "/lib"});
  }
}

// The installed Python package imports from the prefix, as a relocated install too.
TEST_F(Install, PythonPackageImportsFromThePrefix) {
  if (testutil::pythonModule().empty()) GTEST_SKIP() << "this build has no Python binding";
  const std::string package = prefix + "/" + testutil::kPythonPackageDir;
  const std::string site = package.substr(0, package.rfind('/'));
  ProcResult r = runProcess({"env", "PYTHONPATH=" + site, "PYTHONDONTWRITEBYTECODE=1",
                             testutil::pythonPath(), "-c",
                             "import echoround; print(echoround.__file__, echoround.__version__)"});
  EXPECT_EQ(r.exitCode, 0) << describe(r);
  EXPECT_EQ(r.out, site + "/echoround/__init__.py " + cacheValue("CMAKE_PROJECT_VERSION") + "\n");
}

// The man pages render without a single warning on the devices man uses.
TEST(ManPage, RendersWithoutWarnings) {
  for (const char* page : {"echoround.1", "echoround-exporter.8"}) {
    for (const char* device : {"ps", "utf8", "ascii"}) {
      SCOPED_TRACE(std::string(page) + " on " + device);
      ProcResult r = runProcess({"groff", "-ww", "-z", "-man", std::string("-T") + device,
                                 kSourceDir + "/doc/" + page});
      EXPECT_EQ(r.exitCode, 0) << describe(r);
      EXPECT_EQ(r.err, "");
    }
  }
}

TEST(ManPage, DocumentsEveryOptionOfTheUsageTextWithItsDefault) {
  const std::string page = readFile(kSourceDir + "/doc/echoround.1");

  ProcResult usage = runProcess({testutil::toolPath(), "-h"});
  ASSERT_EQ(usage.exitCode, 2) << describe(usage);
  // Each option entry of the usage text: "  -NAME type", then a line of four blanks, a
  // tab and its text, ending in "(default VALUE)".
  std::vector<std::string> lines = splitLines(usage.err);
  int options = 0;
  for (std::size_t i = 1; i + 1 < lines.size(); i += 2) {
    std::string_view entry;
    ASSERT_TRUE(cutPrefix(lines[i], "  -", &entry)) << usage.err;
    const std::string name(entry.substr(0, entry.find(' ')));
    const std::size_t open = lines[i + 1].rfind("(default ");
    ASSERT_NE(open, std::string::npos) << lines[i + 1];
    ++options;
    std::string value = lines[i + 1].substr(open + 9, lines[i + 1].size() - open - 10);
    if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
    SCOPED_TRACE("-" + name + " default " + value);
    EXPECT_NE(page.find(".BI \\-" + name + " "), std::string::npos);
    const bool documented = page.find("(default " + value + ")") != std::string::npos ||
                            page.find("The default is\n.BR " + value + " .") !=
                                std::string::npos;
    EXPECT_TRUE(documented);
  }
  EXPECT_EQ(options, 2) << usage.err;
}

// The long options ("--name") of |text|, as written in help output or, with roff's
// "\-\-", in a man page.
std::set<std::string> longOptions(std::string text, bool roff) {
  if (roff) text = replaceAll(text, "\\-", "-");
  const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  const auto inName = [&](char c) {
    return lower(c) || (c >= '0' && c <= '9') || c == '.' || c == '-';
  };
  std::set<std::string> out;
  // "--", a lower-case letter, then letters, digits, dots and dashes, not ending in a
  // dot or a dash.
  for (std::size_t at = text.find("--"); at != std::string::npos; at = text.find("--", at + 1)) {
    if (at + 2 >= text.size() || !lower(text[at + 2])) continue;
    std::size_t end = at + 3;
    while (end < text.size() && inName(text[end])) ++end;
    while (end > at + 3 && (text[end - 1] == '.' || text[end - 1] == '-')) --end;
    out.insert(text.substr(at, end - at));
    at = end - 1;
  }
  return out;
}

// The man page's options are the exporter's: every one of its help text is documented,
// and every one documented is known to it.
TEST(ExporterManPage, DocumentsExactlyTheOptionsOfTheHelpText) {
  if (exporterPath().empty()) GTEST_SKIP() << "this build has no exporter";
  ProcResult help = runProcess({exporterPath(), "--help"});
  ASSERT_EQ(help.exitCode, 0) << describe(help);
  const std::string page = readFile(kSourceDir + "/doc/echoround-exporter.8");
  const std::string synopsis = page.substr(0, page.find(".SH DESCRIPTION"));
  const std::string options =
      page.substr(page.find(".SH OPTIONS"), page.find(".SH CONFIGURATION") - page.find(".SH OPTIONS"));
  // A help text need not name --help itself.
  std::set<std::string> inHelp = longOptions(help.out + help.err, false);
  inHelp.insert("--help");
  EXPECT_EQ(longOptions(synopsis, true), inHelp);
  EXPECT_EQ(longOptions(options, true), inHelp);
}

// A folder laid out as a system root for systemd-analyze: the system's own units (the
// targets that the unit names), the unit as /etc/systemd/system/echoround-exporter.service
// and the programs it runs.
class UnitRoot {
 public:
  explicit UnitRoot(const std::string& unitText) {
    const fs::path root = tmp_.path();
    fs::create_directories(root / "lib/systemd");
    fs::copy("/lib/systemd/system", root / "lib/systemd/system",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    for (const char* dir : {"etc/systemd/system", "usr/bin", "bin"})
      fs::create_directories(root / dir);
    std::ofstream(root / "etc/systemd/system/echoround-exporter.service") << unitText;
    const std::string program = exporterPath().empty() ? "/bin/true" : exporterPath();
    fs::copy_file(program, root / "usr/bin/echoround-exporter");
    fs::copy_file("/bin/kill", root / "bin/kill");
  }
  const std::string& path() const { return tmp_.path(); }

 private:
  TempDir tmp_;
};

const std::string kUnit = kSourceDir + "/cmake/exporter/echoround-exporter.service";

bool haveSystemdAnalyze() {
  return runProcess({"systemd-analyze", "--version"}).exitCode == 0;
}

// systemd reads the unit without a single complaint; the check itself does complain
// about a unit with a fault.
TEST(ExporterUnit, VerifiesCleanly) {
  if (!haveSystemdAnalyze()) GTEST_SKIP() << "systemd-analyze is not installed";
  const std::string unit = readFile(kUnit);
  ASSERT_FALSE(unit.empty());
  struct Case {
    std::string what;
    std::string text;
    bool clean;
  };
  const std::vector<Case> cases = {
      {"the unit", unit, true},
      {"a misspelt key", replaceAll(unit, "ProtectClock=", "ProtectClok="),
       false},
      {"a wrong value", replaceAll(unit, "Type=exec", "Type=exe"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UnitRoot root(c.text);
    ProcResult r = runProcess({"systemd-analyze", "verify", "--man=no", "--root=" + root.path(),
                               "echoround-exporter.service"});
    EXPECT_EQ(r.exitCode == 0 && r.out.empty() && r.err.empty(), c.clean) << describe(r);
  }
}

// The example socket unit, beside the service with the drop-in that its comment gives,
// reads cleanly too; and the drop-in's command line is one the exporter takes.
TEST(ExporterUnit, SocketUnitAndItsDropInVerifyCleanly) {
  if (!haveSystemdAnalyze()) GTEST_SKIP() << "systemd-analyze is not installed";
  const std::string socket = readFile(kSourceDir + "/cmake/exporter/echoround-exporter.socket");
  ASSERT_FALSE(socket.empty());
  const std::string command =
      "/usr/bin/echoround-exporter --config.file=/etc/echoround-exporter/config.yml "
      "--web.systemd-socket";
  ASSERT_NE(socket.find("#     ExecStart=" + command + "\n"), std::string::npos) << socket;
  const struct {
    const char* what;
    std::string text;
    bool clean;
  } kCases[] = {
      {"the socket unit", socket, true},
      {"a misspelt key", replaceAll(socket, "BindIPv6Only=", "BindIPv6Onl="), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    UnitRoot root(readFile(kUnit));
    std::ofstream(fs::path(root.path()) / "etc/systemd/system/echoround-exporter.socket") << c.text;
    const fs::path dropIn = fs::path(root.path()) / "etc/systemd/system/echoround-exporter.service.d";
    fs::create_directories(dropIn);
    std::ofstream(dropIn / "override.conf") << "[Service]\nExecStart=\nExecStart=" << command << "\n";
    ProcResult r = runProcess({"systemd-analyze", "verify", "--man=no", "--root=" + root.path(),
                               "echoround-exporter.socket", "echoround-exporter.service"});
    EXPECT_EQ(r.exitCode == 0 && r.out.empty() && r.err.empty(), c.clean) << describe(r);
  }
  if (exporterPath().empty()) return;
  // Outside socket activation the flag is refused with its reason, exit status 1.
  ProcResult r = runProcess({exporterPath(), "--web.systemd-socket"});
  EXPECT_EQ(r.exitCode, 1) << describe(r);
  EXPECT_NE(r.err.find("--web.systemd-socket: systemd passed no socket"), std::string::npos) << describe(r);
}

// The sandbox leaves the service little: systemd rates its exposure "OK" or better
// (below 2.0 on its scale of 0 to 10; a service without any sandbox rates 9.6).
TEST(ExporterUnit, SandboxRatesLowExposure) {
  if (!haveSystemdAnalyze()) GTEST_SKIP() << "systemd-analyze is not installed";
  ProcResult r = runProcess({"systemd-analyze", "security", "--offline=yes", kUnit});
  ASSERT_EQ(r.exitCode, 0) << describe(r);
  const std::string& out = r.out;
  const std::size_t at = out.find("Overall exposure level for ");
  ASSERT_NE(at, std::string::npos) << out;
  const std::size_t colon = out.find(": ", at);
  ASSERT_NE(colon, std::string::npos) << out;
  const std::size_t end = out.find_first_not_of("0123456789.", colon + 2);
  const std::string level = out.substr(colon + 2, end - colon - 2);
  ASSERT_FALSE(level.empty()) << out;
  EXPECT_LT(std::stod(level), 2.0) << out;
}

// Runs the exporter as the unit does: as an unprivileged user (65534) whose only
// capability is CAP_NET_RAW, ambient and in the bounding set, without new privileges,
// with the configuration that the package installs and the default listen address. A
// namespace of its own keeps port 9719 and the loopback pings to itself.
class ExporterRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (exporterPath().empty()) GTEST_SKIP() << "this build has no exporter";
    if (!testutil::isRoot()) GTEST_SKIP() << "needs root to change user and capabilities";
    ECHOROUND_REQUIRE_RAW_SOCKETS();
    ECHOROUND_REQUIRE_NETNS();
    // The configuration goes where the user can read it.
    ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
    ProcResult version = runProcess(asServiceUser({exporterPath(), "--version"}));
    if (version.exitCode != 0)
      GTEST_SKIP() << "user 65534 cannot run " << exporterPath() << ": " << describe(version);
    std::string why;
    ns = testutil::NetNS::Create(&why);
    ASSERT_TRUE(ns) << why;
    // Names resolve from the namespace's hosts file; its resolver asks a loopback
    // address of the namespace, where no server runs.
    ns->WriteEtc("hosts", "127.0.0.1 localhost\n192.0.2.1 gateway.example.net\n");
    ns->WriteEtc("resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
    log = tmp.path() + "/exporter.log";
  }

  // Starts the exporter with the configuration |text|.
  void start(const std::string& text) {
    const std::string config = tmp.path() + "/config.yml";
    std::ofstream(config) << text;
    fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write |
                                fs::perms::group_read | fs::perms::others_read);
    child = ns->Spawn(asServiceUser({exporterPath(), "--config.file=" + config}), log);
  }
  void startShipped() { start(readFile(kShippedConfig)); }

  static std::vector<std::string> asServiceUser(const std::vector<std::string>& argv) {
    std::vector<std::string> full = {"setpriv",
                                     "--reuid=65534",
                                     "--regid=65534",
                                     "--clear-groups",
                                     "--inh-caps=-all,+net_raw",
                                     "--ambient-caps=-all,+net_raw",
                                     "--bounding-set=-all,+net_raw",
                                     "--no-new-privs",
                                     "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
  }

  // The body of GET |path| on 127.0.0.1:9719 inside the namespace, or "" (with
  // |status| 0) while nothing answers.
  std::string get(const std::string& path, int* status) {
    ProcResult r = ns->Exec(
        {"python3", "-c",
         "import sys, urllib.request\n"
         "try:\n"
         "  r = urllib.request.urlopen('http://127.0.0.1:9719' + sys.argv[1], timeout=5)\n"
         "  print(r.status); sys.stdout.write(r.read().decode())\n"
         "except Exception as e:\n"
         "  print(0)\n",
         path});
    const std::size_t eol = r.out.find('\n');
    *status = eol == std::string::npos ? 0 : std::atoi(r.out.substr(0, eol).c_str());
    return eol == std::string::npos ? "" : r.out.substr(eol + 1);
  }

  // Waits up to 20 s until GET |path| answers 200 with a body for which |good| holds,
  // and returns that body; none when it does not come, or the exporter has ended.
  template <typename Predicate>
  std::optional<std::string> waitUntil(const std::string& path, Predicate good) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!child->Running()) return std::nullopt;
      int status = 0;
      std::string body = get(path, &status);
      if (status == 200 && good(body)) return body;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return std::nullopt;
  }
  std::optional<std::string> waitFor(const std::string& path, const std::string& needle) {
    return waitUntil(path, [&needle](const std::string& body) {
      return body.find(needle) != std::string::npos;
    });
  }

  static inline const std::string kShippedConfig = kSourceDir + "/cmake/exporter/config.yml";

  TempDir tmp;
  std::unique_ptr<testutil::NetNS> ns;
  std::string log;
  std::unique_ptr<testutil::Child> child;
};

// The example configuration is one the exporter takes; it serves on the documented
// default port and stops with status 0 on SIGTERM, as the man page says.
TEST_F(ExporterRun, TakesTheShippedConfigurationAndStopsOnSigterm) {
  startShipped();
  ASSERT_TRUE(waitFor("/-/healthy", "")) << "no answer on port 9719\n" << readFile(log);
  ASSERT_TRUE(child->Running()) << readFile(log);
  EXPECT_EQ(child->Stop(std::chrono::seconds(10)), 0) << readFile(log);
}

// Every metric that the man page documents is served, and every one served is
// documented.
TEST_F(ExporterRun, ServesExactlyTheMetricsOfTheManPage) {
  startShipped();
  const std::optional<std::string> body = waitFor("/metrics", "echoround_replies_total{");
  ASSERT_TRUE(body) << readFile(log);
  const std::string& metrics = *body;
  std::set<std::string> served;
  for (const std::string& line : splitLines(metrics)) {
    std::string_view rest;
    if (cutPrefix(line, "# TYPE echoround_", &rest))
      served.insert("echoround_" + std::string(rest.substr(0, rest.find(' '))));
  }
  const std::string page = readFile(kSourceDir + "/doc/echoround-exporter.8");
  const std::string section = page.substr(page.find(".SH METRICS"),
                                          page.find(".SH SIGNALS") - page.find(".SH METRICS"));
  std::set<std::string> documented;
  for (const std::string& line : splitLines(section)) {
    std::string_view rest;
    if (cutPrefix(line, ".B echoround_", &rest)) documented.insert("echoround_" + std::string(rest));
  }
  // Failures, late and duplicate replies are served once there are some, the replies'
  // hop limits for groups that ask for them; the shipped configuration has none.
  const std::set<std::string> onceThereAreSome = {"echoround_cycle_failures_total",
                                                  "echoround_resolve_failures_total",
                                                  "echoround_late_replies_total",
                                                  "echoround_duplicate_replies_total",
                                                  "echoround_reply_hop_limit"};
  for (const std::string& name : served) EXPECT_EQ(documented.count(name), 1u) << name;
  for (const std::string& name : documented)
    EXPECT_TRUE(served.count(name) == 1 || onceThereAreSome.count(name) == 1) << name;
}

// The settings that the shipped configuration shows in comments are valid as well:
// uncommented, the exporter takes them.
TEST_F(ExporterRun, TakesTheCommentedOutSettingsOfTheShippedConfiguration) {
  // "# key: value", "# - item" and deeper lines of a commented-out block lose their "# ";
  // prose comments stay.
  std::string text;
  // A commented-out setting: blanks, "# ", then blanks and "- ", or blanks and a key of
  // lower-case letters, digits and "_" followed by ":" and a blank or the line's end.
  const auto setting = [](const std::string& line, std::size_t* indent) {
    std::size_t at = line.find_first_not_of(' ');
    if (at == std::string::npos || line.compare(at, 2, "# ") != 0) return false;
    *indent = at;
    at = line.find_first_not_of(' ', at + 2);
    if (at == std::string::npos) return false;
    if (line.compare(at, 2, "- ") == 0) return true;
    const std::size_t key = at;
    while (at < line.size() && ((line[at] >= 'a' && line[at] <= 'z') ||
                                (line[at] >= '0' && line[at] <= '9') || line[at] == '_'))
      ++at;
    return at > key && at < line.size() && line[at] == ':' &&
           (at + 1 == line.size() || line[at + 1] == ' ');
  };
  int uncommented = 0;
  for (const std::string& line : splitLines(readFile(kShippedConfig))) {
    std::size_t indent = 0;
    if (setting(line, &indent)) {
      text += line.substr(0, indent) + line.substr(indent + 2) + "\n";
      ++uncommented;
    } else {
      text += line + "\n";
    }
  }
  EXPECT_GE(uncommented, 10) << text;
  start(text);
  EXPECT_TRUE(waitFor("/-/healthy", "")) << text << readFile(log);
  EXPECT_EQ(child->Stop(std::chrono::seconds(10)), 0) << readFile(log);
}

// With the unit's privileges, the loopback targets of the shipped configuration reply.
TEST_F(ExporterRun, CountsLoopbackRepliesWithOnlyTheUnitsPrivileges) {
  startShipped();
  // A sample line of echoround_replies_total for ip 127.0.0.1 with a positive count.
  auto replied = [](const std::string& body) {
    for (const std::string& line : splitLines(body)) {
      if (line.rfind("echoround_replies_total{", 0) != 0) continue;
      const std::size_t close = line.rfind('}');
      if (close == std::string::npos || line.find("ip=\"127.0.0.1\"") > close) continue;
      if (std::atof(line.substr(close + 1).c_str()) > 0) return true;
    }
    return false;
  };
  EXPECT_TRUE(waitUntil("/metrics", replied)) << readFile(log);
}

}  // namespace
}  // namespace echoround
