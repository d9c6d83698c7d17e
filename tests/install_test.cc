// What a user of the installed echoround gets: the files `cmake --install` lays out, the
// CMake package and the pkg-config file as outside projects use them, the man page, and
// the Debian package from build to dpkg -r.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/packaging_util.h"
#include "tests/testutil.h"

namespace echoround {
namespace {

namespace fs = std::filesystem;
using testutil::cutPrefix;
using testutil::describe;
using testutil::isPositiveDurationText;
using testutil::ProcOptions;
using testutil::ProcResult;
using testutil::runProcess;
using testutil::splitLines;

const std::string kBuildDir = ECHOROUND_BUILD_DIR;
const std::string kSourceDir = fs::path(ECHOROUND_TEST_DIR).parent_path().string();

// A value of this build folder's CMakeCache.txt ("" when it is not set).
std::string cacheValue(const std::string& name) {
  std::ifstream cache(kBuildDir + "/CMakeCache.txt");
  std::string line;
  while (std::getline(cache, line)) {
    if (line.rfind(name + ":", 0) != 0) continue;
    std::size_t eq = line.find('=');
    if (eq != std::string::npos) return line.substr(eq + 1);
  }
  return "";
}

// Compiler and linker flags that a program linking this build's library needs: the
// sanitizer runtime when the library was built with one.
std::string sanitizerFlags() {
  const std::string sanitize = cacheValue("ECHOROUND_SANITIZE");
  if (sanitize == "address") return "-fsanitize=address,undefined";
  if (sanitize == "thread") return "-fsanitize=thread";
  return "";
}

// |paths| with the build type in the exported target's file name written as CONFIG.
std::set<std::string> withConfigPlaceholder(const std::vector<std::string>& paths) {
  const std::string name = "echoroundTargets-";
  const std::string suffix = ".cmake";
  std::set<std::string> out;
  for (std::string p : paths) {
    const std::size_t at = p.rfind(name);
    if (at != std::string::npos && p.size() > at + name.size() + suffix.size() &&
        p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0) {
      p = p.substr(0, at) + name + "CONFIG" + suffix;
    }
    out.insert(p);
  }
  return out;
}

// The words of |text|, split at white space.
std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The files, relative to the prefix, that an install holds; the exported target's file
// for the build type is written "echoroundTargets-CONFIG.cmake".
std::set<std::string> expectedFiles() {
  return {"bin/echoround",
          "include/echoround/echoround.h",
          "lib/libechoround.a",
          "lib/cmake/echoround/echoroundConfig.cmake",
          "lib/cmake/echoround/echoroundConfigVersion.cmake",
          "lib/cmake/echoround/echoroundTargets.cmake",
          "lib/cmake/echoround/echoroundTargets-CONFIG.cmake",
          "lib/pkgconfig/echoround.pc",
          "share/man/man1/echoround.1.gz"};
}

// A fresh folder, removed with everything in it by the destructor.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "echoround-install-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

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

  // Configures and builds the find_package consumer asking for |version| ("" for any).
  ProcResult configureCMakeConsumer(const std::string& version, const std::string& dir) {
    const std::string flags = sanitizerFlags();
    return runProcess({"cmake", "-S", kSourceDir + "/tests/consumer/cmake", "-B", dir, "-G",
                       "Ninja", "-DCMAKE_PREFIX_PATH=" + prefix,
                       "-DCMAKE_CXX_COMPILER=" + cacheValue("CMAKE_CXX_COMPILER"),
                       "-DCMAKE_CXX_FLAGS=" + flags, "-DCMAKE_EXE_LINKER_FLAGS=" + flags,
                       "-DECHOROUND_VERSION=" + version});
  }

  // Runs a consumer's ping_once against 127.0.0.1, or skips when raw sockets are not
  // available here (the build was checked already). It runs in a namespace of its own,
  // since a raw socket also receives the replies to other programs' pings of 127.0.0.1.
  void pingOnce(const std::string& binary) {
    ECHOROUND_REQUIRE_RAW_SOCKETS();
    ECHOROUND_REQUIRE_NETNS();
    std::string why;
    std::unique_ptr<testutil::NetNS> ns = testutil::NetNS::Create(&why);
    ASSERT_TRUE(ns) << why;
    ProcResult r = ns->Exec({binary});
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

TEST_F(Install, LaysOutExactlyTheToolLibraryHeaderPackageFilesAndManPage) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(prefix)) {
    if (!entry.is_directory()) found.push_back(fs::relative(entry.path(), prefix).string());
  }
  EXPECT_EQ(withConfigPlaceholder(found), expectedFiles());
  EXPECT_EQ(fs::status(prefix + "/bin/echoround").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);

  // Nothing installed may point back into the build or the source tree.
  for (const std::string& file : found) {
    if (file.find(".cmake") == std::string::npos && file.find(".pc") == std::string::npos)
      continue;
    SCOPED_TRACE(file);
    std::ifstream in(prefix + "/" + file);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str().find(kBuildDir), std::string::npos);
    EXPECT_EQ(text.str().find(kSourceDir), std::string::npos);
  }
}

TEST_F(Install, PkgConfigGivesTheProjectVersionIncludeDirAndLibrary) {
  ProcOptions opts;
  opts.env = {"PKG_CONFIG_LIBDIR=" + prefix + "/lib/pkgconfig", "PKG_CONFIG_PATH="};
  ProcResult version = runProcess({"pkg-config", "--modversion", "echoround"}, opts);
  ASSERT_EQ(version.exitCode, 0) << describe(version);
  EXPECT_EQ(version.out, cacheValue("CMAKE_PROJECT_VERSION") + "\n");

  ProcResult flags = runProcess({"pkg-config", "--cflags", "--libs", "echoround"}, opts);
  ASSERT_EQ(flags.exitCode, 0) << describe(flags);
  const std::string pcdir = prefix + "/lib/pkgconfig/../..";
  EXPECT_EQ(words(flags.out), (std::vector<std::string>{"-I" + pcdir + "/include",
                                                       "-L" + pcdir + "/lib", "-lechoround",
                                                       "-pthread"}));
}

TEST_F(Install, FindPackageConsumerBuildsAndPings) {
  const std::string dir = tmp.path() + "/cmake-consumer";
  ProcResult conf = configureCMakeConsumer("0.1", dir);
  ASSERT_EQ(conf.exitCode, 0) << describe(conf);
  ProcResult build = runProcess({"cmake", "--build", dir});
  ASSERT_EQ(build.exitCode, 0) << describe(build);
  // The package found is the one just installed, not one of the system's.
  std::ifstream cache(dir + "/CMakeCache.txt");
  std::stringstream text;
  text << cache.rdbuf();
  EXPECT_NE(text.str().find("echoround_DIR:PATH=" + prefix + "/lib/cmake/echoround"),
            std::string::npos);
  pingOnce(dir + "/ping_once");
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

TEST_F(Install, PkgConfigConsumerBuildsAndPings) {
  const std::string dir = tmp.path() + "/pkgconfig-consumer";
  fs::create_directory(dir);
  ProcOptions opts;
  const std::string flags = sanitizerFlags();
  opts.env = {"PKG_CONFIG_LIBDIR=" + prefix + "/lib/pkgconfig", "PKG_CONFIG_PATH=",
              "CXX=" + cacheValue("CMAKE_CXX_COMPILER"), "CXXFLAGS=" + flags,
              "LDFLAGS=" + flags};
  ProcResult build = runProcess(
      {"make", "-C", dir, "-f", kSourceDir + "/tests/consumer/pkgconfig/Makefile"}, opts);
  ASSERT_EQ(build.exitCode, 0) << describe(build);
  pingOnce(dir + "/ping_once");
}

// The man page renders without a single warning on the devices man uses, and documents
// the options and defaults that the tool really has.
TEST(ManPage, RendersWithoutWarnings) {
  for (const char* device : {"ps", "utf8", "ascii"}) {
    SCOPED_TRACE(device);
    ProcResult r = runProcess({"groff", "-ww", "-z", "-man", std::string("-T") + device,
                               kSourceDir + "/doc/echoround.1"});
    EXPECT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_EQ(r.err, "");
  }
}

TEST(ManPage, DocumentsEveryOptionOfTheUsageTextWithItsDefault) {
  std::ifstream in(kSourceDir + "/doc/echoround.1");
  std::stringstream page;
  page << in.rdbuf();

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
    EXPECT_NE(page.str().find(".BI \\-" + name + " "), std::string::npos);
    const bool documented = page.str().find("(default " + value + ")") != std::string::npos ||
                            page.str().find("The default is\n.BR " + value + " .") !=
                                std::string::npos;
    EXPECT_TRUE(documented);
  }
  EXPECT_EQ(options, 2) << usage.err;
}

// The Debian package, built by CPack from this build folder.
class DebPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sanitizerFlags().empty())
      GTEST_SKIP() << "the package is made from the plain build, not a sanitizer build";
    ASSERT_FALSE(tmp.path().empty());
    ProcResult r = runProcess(
        {"cpack", "-G", "DEB", "-B", tmp.path(), "--config", kBuildDir + "/CPackConfig.cmake"});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    ProcResult arch = runProcess({"dpkg", "--print-architecture"});
    ASSERT_EQ(arch.exitCode, 0) << describe(arch);
    arch.out.pop_back();
    version = cacheValue("CMAKE_PROJECT_VERSION");
    deb = tmp.path() + "/echoround_" + version + "_" + arch.out + ".deb";
    ASSERT_TRUE(fs::exists(deb)) << deb;
  }

  std::string field(const std::string& name) {
    ProcResult r = runProcess({"dpkg-deb", "-f", deb, name});
    EXPECT_EQ(r.exitCode, 0) << describe(r);
    if (!r.out.empty()) r.out.pop_back();
    return r.out;
  }

  // The package's files ("/usr/bin/echoround", ...), without its folders.
  std::vector<std::string> files() {
    ProcResult r = runProcess({"dpkg-deb", "-c", deb});
    EXPECT_EQ(r.exitCode, 0) << describe(r);
    std::vector<std::string> out;
    for (const std::string& line : splitLines(r.out)) {
      if (line.empty() || line[0] == 'd') continue;
      out.push_back(line.substr(line.find("./") + 1));
    }
    return out;
  }

  TempDir tmp;
  std::string version;
  std::string deb;
};

TEST_F(DebPackage, HoldsTheInstallUnderUsrWithComputedDependsAndSetcapPostinst) {
  EXPECT_EQ(field("Package"), "echoround");
  EXPECT_EQ(field("Version"), version);
  const std::string depends = field("Depends");
  for (const char* dep : {"libc6 (>= ", "libstdc++6 (>= ", "libgcc-s1", "libcap2-bin"}) {
    SCOPED_TRACE(dep);
    EXPECT_NE(depends.find(dep), std::string::npos) << depends;
  }

  std::set<std::string> expected;
  for (const std::string& file : expectedFiles()) expected.insert("/usr/" + file);
  EXPECT_EQ(withConfigPlaceholder(files()), expected);

  ProcResult contents = runProcess({"dpkg-deb", "-c", deb});
  for (const std::string& line : splitLines(contents.out)) {
    if (line.empty()) continue;
    SCOPED_TRACE(line);
    EXPECT_NE(line.find(" root/root "), std::string::npos);
    if (line.find("./usr/bin/echoround") != std::string::npos) {
      EXPECT_EQ(line.rfind("-rwxr-xr-x", 0), 0u);
    }
  }

  ProcResult postinst = runProcess({"dpkg-deb", "-I", deb, "postinst"});
  ASSERT_EQ(postinst.exitCode, 0) << describe(postinst);
  EXPECT_NE(postinst.out.find("setcap cap_net_raw+ep /usr/bin/echoround"), std::string::npos)
      << postinst.out;
}

// Held while a test installs the package: test runs of other build folders on this
// machine wait for each other instead of installing and removing it under each other.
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

// Purges the package when it is still (partly) installed, whatever the test did.
class PackageRemover {
 public:
  ~PackageRemover() {
    if (runProcess({"dpkg-query", "-W", "echoround"}).exitCode == 0)
      runProcess({"dpkg", "--purge", "echoround"});
  }
};

TEST_F(DebPackage, InstallsToolThatUsersWithoutRootCanPingWithAndRemovesCleanly) {
  if (!testutil::isRoot()) GTEST_SKIP() << "installing a package needs root";
  ECHOROUND_REQUIRE_NETNS();
  MachineLock lock;
  if (runProcess({"dpkg-query", "-W", "echoround"}).exitCode == 0)
    GTEST_SKIP() << "a package named echoround is installed here already; left alone";
  const std::vector<std::string> installed = files();
  for (const std::string& file : installed) {
    if (fs::exists(file)) GTEST_SKIP() << file << " exists already; left alone";
  }

  ProcOptions slow;  // dpkg runs the man-db trigger as well.
  slow.timeout = std::chrono::seconds(90);
  {
    PackageRemover remover;
    ProcResult install = runProcess({"dpkg", "-i", deb}, slow);
    ASSERT_EQ(install.exitCode, 0) << describe(install);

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

    ProcResult remove = runProcess({"dpkg", "-r", "echoround"}, slow);
    EXPECT_EQ(remove.exitCode, 0) << describe(remove);
  }
  EXPECT_NE(runProcess({"dpkg-query", "-W", "-f=${Status}", "echoround"}).out,
            "install ok installed");
  for (const std::string& file : installed) {
    SCOPED_TRACE(file);
    EXPECT_FALSE(fs::exists(file));
  }
  for (const char* dir : {"/usr/include/echoround", "/usr/lib/cmake/echoround"}) {
    SCOPED_TRACE(dir);
    EXPECT_FALSE(fs::exists(dir));
  }
}

}  // namespace
}  // namespace echoround
