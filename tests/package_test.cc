// The Debian packages, built by CPack from this build folder: what each holds and
// declares, and, as root, installing them on this machine, using them and removing them
// again without a trace.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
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
using testutil::isPositiveDurationText;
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

// Where the install's files are in the packages: /usr, except the exporter's unit and
// configuration, which belong to the system.
std::string packagedPath(const std::string& file) {
  if (file.rfind("etc/", 0) == 0 || file.rfind("lib/systemd/", 0) == 0) return "/" + file;
  return "/usr/" + file;
}

// One package file and what it is expected to hold.
struct Package {
  std::string name;
  std::string deb;
  std::set<std::string> files;  // absolute paths, without folders
};

// A package's folders, files and links as dpkg-deb -c lists them.
struct Entry {
  std::string mode;   // "-rwxr-xr-x"
  std::string owner;  // "root/root"
  std::string path;   // "/usr/bin/echoround"
  std::string target; // of a link
};

class DebPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sanitizerFlags().empty())
      GTEST_SKIP() << "the packages are made from the plain build, not a sanitizer build";
    ASSERT_FALSE(tmp.path().empty());
    ProcResult r = runProcess(
        {"cpack", "-G", "DEB", "-B", tmp.path(), "--config", kBuildDir + "/CPackConfig.cmake"});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    ProcResult arch = runProcess({"dpkg", "--print-architecture"});
    ASSERT_EQ(arch.exitCode, 0) << describe(arch);
    arch.out.pop_back();
    architecture = arch.out;
    version = cacheValue("CMAKE_PROJECT_VERSION");
    for (const auto& component : testutil::installComponents()) {
      Package p{component.package,
                tmp.path() + "/" + component.package + "_" + version + "_" + architecture + ".deb",
                {}};
      for (const std::string& file : component.files) p.files.insert(packagedPath(file));
      packages.push_back(p);
    }
    // Exactly these packages, no more.
    std::set<std::string> debs, expected;
    for (const auto& entry : fs::directory_iterator(tmp.path()))
      if (entry.path().extension() == ".deb") debs.insert(entry.path().string());
    for (const Package& p : packages) expected.insert(p.deb);
    ASSERT_EQ(debs, expected);
  }

  const Package& package(const std::string& name) const {
    for (const Package& p : packages)
      if (p.name == name) return p;
    ADD_FAILURE() << "no package " << name;
    return packages.front();
  }
  bool haveExporter() const { return !exporterPath().empty(); }
  bool havePython() const { return !testutil::pythonModule().empty(); }

  static std::string field(const Package& p, const std::string& name) {
    ProcResult r = runProcess({"dpkg-deb", "-f", p.deb, name});
    EXPECT_EQ(r.exitCode, 0) << describe(r);
    if (!r.out.empty()) r.out.pop_back();
    return r.out;
  }

  // A control file of the package ("" when it has none).
  static std::string control(const Package& p, const std::string& name) {
    ProcResult r = runProcess({"dpkg-deb", "-I", p.deb, name});
    return r.exitCode == 0 ? r.out : "";
  }

  static std::vector<Entry> entries(const Package& p) {
    ProcResult r = runProcess({"dpkg-deb", "-c", p.deb});
    EXPECT_EQ(r.exitCode, 0) << describe(r);
    std::vector<Entry> out;
    for (const std::string& line : splitLines(r.out)) {
      if (line.empty()) continue;
      Entry e;
      std::vector<std::string> w = testutil::words(line);
      EXPECT_GE(w.size(), 6u) << line;
      if (w.size() < 6) continue;
      e.mode = w[0];
      e.owner = w[1];
      e.path = w[5].substr(1);  // "./usr/bin/x" -> "/usr/bin/x"
      if (e.path.size() > 1 && e.path.back() == '/') e.path.pop_back();
      if (w.size() >= 8 && w[6] == "->") e.target = w[7];
      out.push_back(e);
    }
    return out;
  }

  // The package's files and links, without its folders.
  static std::vector<std::string> files(const Package& p) {
    std::vector<std::string> out;
    for (const Entry& e : entries(p))
      if (e.mode[0] != 'd') out.push_back(e.path);
    return out;
  }

  TempDir tmp;
  std::string architecture;
  std::string version;
  std::vector<Package> packages;
};

TEST_F(DebPackage, EachHoldsItsPartOfTheInstallAndNoFileIsInTwo) {
  std::map<std::string, std::string> owner;
  for (const Package& p : packages) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(withConfigPlaceholder(files(p)), p.files);
    for (const Entry& e : entries(p)) {
      SCOPED_TRACE(e.path);
      EXPECT_EQ(e.owner, "root/root");
      if (e.mode[0] == 'd') {
        EXPECT_EQ(e.mode, "drwxr-xr-x");
        continue;
      }
      // No file in two packages: dpkg would refuse to install the second.
      EXPECT_TRUE(owner.emplace(e.path, p.name).second) << "also in " << owner[e.path];
      const bool program = e.path.rfind("/usr/bin/", 0) == 0;
      if (e.mode[0] == 'l') continue;
      EXPECT_EQ(e.mode, program ? "-rwxr-xr-x" : "-rw-r--r--");
    }
  }
  // The shared library's links, as ldconfig and the linker expect them.
  std::map<std::string, std::string> links;
  for (const Package& p : packages)
    for (const Entry& e : entries(p))
      if (e.mode[0] == 'l') links[e.path] = e.target;
  EXPECT_EQ(links, (std::map<std::string, std::string>{
                       {"/usr/lib/libechoround.so", "libechoround.so.0"},
                       {"/usr/lib/libechoround.so.0", "libechoround.so.0.1.0"}}));
}

// The control fields: names, version, architecture, section, priority, maintainer, a
// description with a summary line, no home page (the project has none).
TEST_F(DebPackage, DeclaresNameVersionSectionAndDescription) {
  const std::map<std::string, std::string> sections = {{"libechoround0", "libs"},
                                                       {"libechoround-dev", "libdevel"},
                                                       {"echoround", "net"},
                                                       {"echoround-exporter", "net"},
                                                       {"python3-echoround", "python"}};
  for (const Package& p : packages) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(field(p, "Package"), p.name);
    EXPECT_EQ(field(p, "Version"), version);
    EXPECT_EQ(field(p, "Architecture"), architecture);
    EXPECT_EQ(field(p, "Section"), sections.at(p.name));
    EXPECT_EQ(field(p, "Priority"), "optional");
    EXPECT_NE(field(p, "Maintainer"), "");
    EXPECT_EQ(field(p, "Homepage"), "");
    const std::vector<std::string> description = splitLines(field(p, "Description"));
    ASSERT_GE(description.size(), 2u);
    EXPECT_LE(description[0].size(), 80u);
    for (const std::string& line : description) {
      SCOPED_TRACE(line);
      EXPECT_LE(line.size(), 80u);
    }
  }
}

// The Depends of each package: the libraries that its programs link (dpkg-shlibdeps),
// the development package on the library of the same version, and the tools that the
// maintainer scripts and the unit run.
TEST_F(DebPackage, DependsOnWhatItsProgramsLinkAndItsScriptsRun) {
  // Whether a packaged program links the shared library decides its dependency on it.
  auto linksShared = [this](const Package& p, const std::string& program) {
    const std::string root = tmp.path() + "/" + p.name;
    EXPECT_EQ(runProcess({"dpkg-deb", "-x", p.deb, root}).exitCode, 0);
    ProcResult r = runProcess({"readelf", "-d", root + program});
    EXPECT_EQ(r.exitCode, 0) << describe(r);
    return r.out.find("Shared library: [libechoround.so.0]") != std::string::npos;
  };
  struct Case {
    std::string package;
    std::vector<std::string> depends;
    std::string program;  // whose link decides the dependency on libechoround0
  };
  std::vector<Case> cases = {
      {"libechoround0", {"libc6 (>= ", "libstdc++6 (>= ", "libgcc-s1"}, ""},
      {"libechoround-dev", {"libechoround0 (= " + version + ")"}, ""},
      {"echoround", {"libc6 (>= ", "libstdc++6 (>= ", "libgcc-s1", "libcap2-bin"},
       "/usr/bin/echoround"},
  };
  if (haveExporter())
    cases.push_back({"echoround-exporter", {"libc6 (>= ", "procps"}, "/usr/bin/echoround-exporter"});
  if (havePython()) {
    // The one minor version of Python the module was built for.
    const std::string python = cacheValue("ECHOROUND_PYTHON_VERSION");
    const std::string next = python.substr(0, python.find('.') + 1) +
                             std::to_string(std::stoi(python.substr(python.find('.') + 1)) + 1);
    cases.push_back({"python3-echoround",
                     {"python3 (>= " + python + "~)", "python3 (<< " + next + ")", "libc6 (>= ",
                      "libstdc++6 (>= "},
                     "/usr/" + testutil::kPythonPackageDir + "/" + testutil::pythonModule()});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.package);
    const Package& p = package(c.package);
    const std::string depends = field(p, "Depends");
    for (const std::string& dep : c.depends) {
      SCOPED_TRACE(dep);
      EXPECT_NE(depends.find(dep), std::string::npos) << depends;
    }
    if (!c.program.empty()) {
      const bool shared = linksShared(p, c.program);
      EXPECT_EQ(depends.find("libechoround0 (>= " + version + ")") != std::string::npos, shared)
          << depends;
    }
  }
  if (haveExporter()) {
    EXPECT_NE(readFile(kSourceDir + "/cmake/exporter/echoround-exporter.service")
                  .find("ExecReload=/bin/kill "),
              std::string::npos)
        << "procps is there for /bin/kill";
  }
}

TEST_F(DebPackage, LibraryCarriesShlibsAndTheLdconfigTrigger) {
  const Package& lib = package("libechoround0");
  // Packages built against it depend on this version or a later one of the same SONAME.
  EXPECT_EQ(control(lib, "shlibs"), "libechoround 0 libechoround0 (>= " + version + ")\n");
  const std::vector<std::string> directives = testutil::words(
      control(lib, "triggers").substr(control(lib, "triggers").find("activate")));
  EXPECT_EQ(directives, (std::vector<std::string>{"activate-noawait", "ldconfig"}));
  for (const Package& p : packages) {
    if (p.name == "libechoround0") continue;
    SCOPED_TRACE(p.name);
    EXPECT_EQ(control(p, "shlibs"), "");
  }
}

// Maintainer scripts: only where they have work, and valid shell.
TEST_F(DebPackage, MaintainerScriptsGrantTheCapabilityAndRunTheSystemdDance) {
  std::map<std::string, std::set<std::string>> scripts = {
      // CPack's own ldconfig calls; see LibraryCarriesShlibsAndTheLdconfigTrigger.
      {"libechoround0", {"postinst", "postrm"}},
      {"libechoround-dev", {}},
      {"echoround", {"postinst"}},
      {"echoround-exporter", {"postinst", "prerm", "postrm"}},
      // Removes the byte code that Python wrote beside the package.
      {"python3-echoround", {"prerm"}}};
  for (const Package& p : packages) {
    SCOPED_TRACE(p.name);
    for (const char* name : {"preinst", "postinst", "prerm", "postrm"}) {
      SCOPED_TRACE(name);
      const std::string text = control(p, name);
      EXPECT_EQ(!text.empty(), scripts[p.name].count(name) == 1);
      if (text.empty()) continue;
      ProcResult syntax = runProcess({"sh", "-n", "-c", text});
      EXPECT_EQ(syntax.exitCode, 0) << describe(syntax);
    }
  }
  EXPECT_NE(control(package("echoround"), "postinst")
                .find("setcap cap_net_raw+ep /usr/bin/echoround"),
            std::string::npos);

  if (!haveExporter()) return;
  const Package& exporter = package("echoround-exporter");
  EXPECT_EQ(control(exporter, "conffiles"), "/etc/echoround-exporter/config.yml\n");
  // Enabled and (re)started on configure, stopped on removal, forgotten on purge; every
  // call to systemd only where systemd runs.
  const std::string postinst = control(exporter, "postinst");
  for (const char* part : {"deb-systemd-helper enable 'echoround-exporter.service'",
                           "deb-systemd-helper update-state 'echoround-exporter.service'",
                           "if [ -d /run/systemd/system ]; then",
                           "deb-systemd-invoke $_action 'echoround-exporter.service'"}) {
    SCOPED_TRACE(part);
    EXPECT_NE(postinst.find(part), std::string::npos) << postinst;
  }
  EXPECT_NE(control(exporter, "prerm")
                .find("[ \"$1\" = remove ] && [ -d /run/systemd/system ] ; then\n"
                      "\tdeb-systemd-invoke stop 'echoround-exporter.service'"),
            std::string::npos);
  EXPECT_NE(control(exporter, "postrm").find("deb-systemd-helper purge 'echoround-exporter.service'"),
            std::string::npos);
}

// Held while a test installs packages: test runs of other build folders on this machine
// wait for each other instead of installing and removing them under each other.
class MachineLock {
 public:
  MachineLock()
      : fd_(open("/run/lock/echoround-package-test.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    EXPECT_GE(fd_, 0) << std::strerror(errno);
    if (fd_ >= 0) {
      EXPECT_EQ(flock(fd_, LOCK_EX), 0) << std::strerror(errno);
    }
  }
  ~MachineLock() {
    if (fd_ >= 0) close(fd_);
  }
  MachineLock(const MachineLock&) = delete;
  MachineLock& operator=(const MachineLock&) = delete;

 private:
  int fd_;
};

// The path after "=> " on the line of |listing| (ldconfig -p, ldd) that begins with
// |start|, blanks apart; "" when there is none.
std::string resolvedPath(const std::string& listing, const std::string& start) {
  for (const std::string& line : splitLines(listing)) {
    const std::size_t at = line.find_first_not_of(" \t");
    if (at == std::string::npos || line.compare(at, start.size(), start) != 0) continue;
    const std::size_t arrow = line.find("=> ");
    if (arrow == std::string::npos) return "";
    return line.substr(arrow + 3, line.find(' ', arrow + 3) - arrow - 3);
  }
  return "";
}

// True for the library that libechoround0 installs, by whichever path (with a merged
// /usr, /lib/libechoround.so.0 is the same file).
bool isTheInstalledLibrary(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::equivalent(path, "/usr/lib/libechoround.so.0", ec);
}

bool installed(const std::string& name) {
  return runProcess({"dpkg-query", "-W", "-f=${Status}", name}).out.find(" installed") !=
         std::string::npos;
}
bool known(const std::string& name) { return runProcess({"dpkg-query", "-W", name}).exitCode == 0; }

// Purges the packages that are still (partly) there, whatever the test did.
class PackageRemover {
 public:
  explicit PackageRemover(std::vector<std::string> names) : names_(std::move(names)) {}
  ~PackageRemover() {
    std::vector<std::string> argv = {"dpkg", "--purge"};
    for (const std::string& name : names_)
      if (known(name)) argv.push_back(name);
    ProcOptions slow;
    slow.timeout = std::chrono::seconds(90);
    if (argv.size() > 2) runProcess(argv, slow);
  }
  PackageRemover(const PackageRemover&) = delete;
  PackageRemover& operator=(const PackageRemover&) = delete;

 private:
  std::vector<std::string> names_;
};

// Installs and removes packages on this machine: only as root, and only where none of
// them and none of their files is there already.
class DebInstall : public DebPackage {
 protected:
  void SetUp() override {
    if (!testutil::isRoot()) GTEST_SKIP() << "installing a package needs root";
    DebPackage::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    lock = std::make_unique<MachineLock>();
    for (const Package& p : packages) {
      if (known(p.name)) GTEST_SKIP() << "a package named " << p.name << " is here already; left alone";
      for (const std::string& file : p.files)
        if (fs::exists(fs::symlink_status(file))) GTEST_SKIP() << file << " exists already; left alone";
    }
  }

  // dpkg -i of |names|; dpkg also runs the man-db and ldconfig triggers.
  ProcResult install(const std::vector<std::string>& names) {
    std::vector<std::string> argv = {"dpkg", "-i"};
    for (const std::string& name : names) argv.push_back(package(name).deb);
    return runProcess(argv, slow());
  }
  static ProcOptions slow() {
    ProcOptions o;
    o.timeout = std::chrono::seconds(90);
    return o;
  }
  // Every file of the packages |names| is gone.
  void expectFilesGone(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      for (const std::string& file : package(name).files) {
        SCOPED_TRACE(file);
        EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
      }
    }
  }

  std::unique_ptr<MachineLock> lock;
};

TEST_F(DebInstall, ToolThatUsersWithoutRootCanPingWithInstallsAndRemovesCleanly) {
  ECHOROUND_REQUIRE_NETNS();
  const std::vector<std::string> names = {"libechoround0", "echoround"};
  {
    PackageRemover remover(names);
    ProcResult in = install(names);
    ASSERT_EQ(in.exitCode, 0) << describe(in);

    // The library is in the linker's cache, under its SONAME.
    ProcResult cache = runProcess({"ldconfig", "-p"});
    EXPECT_TRUE(isTheInstalledLibrary(resolvedPath(cache.out, "libechoround.so.0 ("))) << cache.out;

    ProcResult caps = runProcess({"getcap", "/usr/bin/echoround"});
    EXPECT_NE(caps.out.find("cap_net_raw=ep"), std::string::npos) << describe(caps);

    // The nobody user, with no groups: only the file capability lets it open the socket.
    // A namespace of its own keeps other programs' pings of 127.0.0.1 out of its socket.
    std::string why;
    std::unique_ptr<testutil::NetNS> ns = testutil::NetNS::Create(&why);
    ASSERT_TRUE(ns) << why;
    ProcResult ping = ns->Exec({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                "/usr/bin/echoround", "-host", "127.0.0.1", "-c", "1"});
    EXPECT_EQ(ping.exitCode, 0) << describe(ping);
    std::vector<std::string> lines = splitLines(ping.out);
    ASSERT_EQ(lines.size(), 4u) << describe(ping);
    EXPECT_EQ(lines[0], "List of addresses:");
    EXPECT_EQ(lines[1], "\t 127.0.0.1");
    std::string_view rtt;
    EXPECT_TRUE(cutPrefix(lines[2], "IP Addr: 127.0.0.1 receive, RTT: ", &rtt) &&
                isPositiveDurationText(rtt))
        << lines[2];
    EXPECT_EQ(lines[3], "finished");

    ProcResult man = runProcess({"man", "-w", "echoround"});
    EXPECT_EQ(man.out, "/usr/share/man/man1/echoround.1.gz\n") << describe(man);

    ProcResult remove = runProcess({"dpkg", "-r", "echoround", "libechoround0"}, slow());
    EXPECT_EQ(remove.exitCode, 0) << describe(remove);
    EXPECT_EQ(runProcess({"ldconfig", "-p"}).out.find("libechoround.so.0"), std::string::npos);
  }
  for (const std::string& name : names) EXPECT_FALSE(installed(name)) << name;
  expectFilesGone(names);
}

TEST_F(DebInstall, DevelopmentPackageBuildsAProgramWithTheSystemLibrary) {
  const std::vector<std::string> names = {"libechoround0", "libechoround-dev"};
  {
    PackageRemover remover(names);
    ProcResult in = install(names);
    ASSERT_EQ(in.exitCode, 0) << describe(in);
    // pkg-config and the compiler find everything in the system's places.
    const std::string out = tmp.path() + "/ping_once";
    ProcResult build = runProcess(
        {"sh", "-c",
         "c++ -std=c++20 -o " + out + " " + kSourceDir +
             "/tests/consumer/ping_once.cc $(pkg-config --cflags --libs echoround)"});
    ASSERT_EQ(build.exitCode, 0) << describe(build);
    ProcResult ldd = runProcess({"ldd", out});
    EXPECT_TRUE(isTheInstalledLibrary(resolvedPath(ldd.out, "libechoround.so.0 =>"))) << ldd.out;
    ProcResult remove = runProcess({"dpkg", "-r", "libechoround-dev", "libechoround0"}, slow());
    EXPECT_EQ(remove.exitCode, 0) << describe(remove);
  }
  expectFilesGone(names);
  for (const char* dir : {"/usr/include/echoround", "/usr/lib/cmake/echoround"}) {
    SCOPED_TRACE(dir);
    EXPECT_FALSE(fs::exists(dir));
  }
}

// The exporter's package: the unit enabled, nothing started (the test runs only where
// systemd does not, so no service is started), the configuration a conffile that stays
// on removal and goes with the purge, with deb-systemd-helper's records.
TEST_F(DebInstall, ExporterInstallsEnabledAndPurgesWithoutATrace) {
  if (!haveExporter()) GTEST_SKIP() << "this build has no exporter";
  if (fs::exists("/run/systemd/system"))
    GTEST_SKIP() << "systemd runs here: installing the package would start the service";
  const std::string wants = "/etc/systemd/system/multi-user.target.wants/echoround-exporter.service";
  const std::vector<std::string> traces = {
      wants, "/etc/systemd/system/echoround-exporter.service",
      "/var/lib/systemd/deb-systemd-helper-enabled/echoround-exporter.service.dsh-also",
      "/var/lib/systemd/deb-systemd-helper-enabled/multi-user.target.wants/echoround-exporter.service",
      "/var/lib/systemd/deb-systemd-helper-masked/echoround-exporter.service",
      "/etc/echoround-exporter"};
  for (const std::string& path : traces)
    if (fs::exists(fs::symlink_status(path))) GTEST_SKIP() << path << " exists already; left alone";

  const std::vector<std::string> names = {"libechoround0", "echoround-exporter"};
  {
    PackageRemover remover(names);
    ProcResult in = install(names);
    ASSERT_EQ(in.exitCode, 0) << describe(in);

    ProcResult run = runProcess({"/usr/bin/echoround-exporter", "--version"});
    EXPECT_EQ(run.exitCode, 0) << describe(run);
    EXPECT_NE((run.out + run.err).find(version), std::string::npos) << describe(run);

    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(wants, ec), "/lib/systemd/system/echoround-exporter.service")
        << ec.message();
    EXPECT_NE(runProcess({"dpkg-query", "-W", "-f=${Conffiles}", "echoround-exporter"})
                  .out.find("/etc/echoround-exporter/config.yml"),
              std::string::npos);
    ProcResult man = runProcess({"man", "-w", "8", "echoround-exporter"});
    EXPECT_EQ(man.out, "/usr/share/man/man8/echoround-exporter.8.gz\n") << describe(man);
    if (runProcess({"systemd-analyze", "--version"}).exitCode == 0) {
      // The unit as installed, with the programs it names in their places.
      ProcResult verify = runProcess({"systemd-analyze", "verify", "--man=no",
                                      "echoround-exporter.service"});
      EXPECT_TRUE(verify.exitCode == 0 && verify.out.empty() && verify.err.empty())
          << describe(verify);
    }

    ProcResult remove = runProcess({"dpkg", "-r", "echoround-exporter"}, slow());
    EXPECT_EQ(remove.exitCode, 0) << describe(remove);
    EXPECT_FALSE(fs::exists("/usr/bin/echoround-exporter"));
    EXPECT_TRUE(fs::exists("/etc/echoround-exporter/config.yml")) << "a conffile stays on removal";

    ProcResult purge = runProcess({"dpkg", "--purge", "echoround-exporter", "libechoround0"}, slow());
    EXPECT_EQ(purge.exitCode, 0) << describe(purge);
  }
  for (const std::string& name : names) EXPECT_FALSE(known(name)) << name;
  expectFilesGone(names);
  for (const std::string& path : traces) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  }
}

// The Python package: Debian's Python imports it from its dist-packages and pings with it;
// the purge takes the byte code that root's import wrote along, so that nothing is left.
TEST_F(DebInstall, PythonPackageImportsPingsAndPurgesWithoutATrace) {
  if (!havePython()) GTEST_SKIP() << "this build has no Python binding";
  if (testutil::pythonPath().rfind("/usr/bin/", 0) != 0)
    GTEST_SKIP() << "the binding is built for " << testutil::pythonPath()
                 << ", not Debian's Python that the package is for";
  ECHOROUND_REQUIRE_NETNS();
  const std::string dir = "/usr/" + testutil::kPythonPackageDir;
  if (fs::exists(fs::symlink_status(dir))) GTEST_SKIP() << dir << " exists already; left alone";
  const std::vector<std::string> names = {"python3-echoround"};
  {
    PackageRemover remover(names);
    ProcResult in = install(names);
    ASSERT_EQ(in.exitCode, 0) << describe(in);
    // In a namespace of its own: a raw socket sees every reply to 127.0.0.1 of its
    // namespace. Byte code is written, as it is for a root user.
    std::string why;
    std::unique_ptr<testutil::NetNS> ns = testutil::NetNS::Create(&why);
    ASSERT_TRUE(ns) << why;
    ProcResult ping = ns->Exec(
        {"env", "-u", "PYTHONPATH", "-u", "PYTHONDONTWRITEBYTECODE", testutil::pythonPath(), "-c",
         "import echoround\n"
         "h = echoround.ping('127.0.0.1', count=1, privileged=True)\n"
         "print(echoround.__file__, echoround.__version__, h.packets_received, h.min_rtt > 0)"},
        slow());
    EXPECT_EQ(ping.exitCode, 0) << describe(ping);
    EXPECT_EQ(ping.out, dir + "/__init__.py " + version + " 1 True\n") << describe(ping);
    EXPECT_TRUE(fs::exists(dir + "/__pycache__"));

    ProcResult purge = runProcess({"dpkg", "--purge", "python3-echoround"}, slow());
    EXPECT_EQ(purge.exitCode, 0) << describe(purge);
  }
  EXPECT_FALSE(known("python3-echoround"));
  expectFilesGone(names);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir)));
}

}  // namespace
}  // namespace echoround
