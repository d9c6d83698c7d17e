#include "exporter/discovery/file_sd.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exporter/tests/temp_dir.h"

namespace echoround::exporter {
namespace {

Config withGlob() {
  std::string err;
  std::optional<Config> c =
      parseConfig("groups:\n  - {name: lab, hosts: [192.0.2.1], file_sd: [sd/*.json]}\n", "c.yml", &err);
  EXPECT_TRUE(c) << err;
  return c.value_or(Config{});
}

std::vector<std::string> hostsOf(const Config& c) {
  std::vector<std::string> out;
  for (const HostSpec& h : c.groups.at(0).hosts) out.push_back(h.text);
  return out;
}

TEST(FileSDTargets, AddsTheFilesHostsAndKeepsALastGoodReading) {
  TempDir dir;
  ASSERT_TRUE(std::filesystem::create_directory(dir.path + "/sd"));
  const std::string file = dir.path + "/sd/a.json";
  std::ofstream(file) << R"([{"targets": ["192.0.2.1", "192.0.2.2"], "labels": {"rack": "r1"}}])";
  FileSDTargets sd;
  const Config base = withGlob();
  EXPECT_TRUE(FileSDTargets::Used(base));

  Config c = base;
  EXPECT_TRUE(sd.Expand(&c, dir.path));
  // The configured host stays as it is; the file's other one joins with its labels.
  EXPECT_EQ(hostsOf(c), (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
  EXPECT_EQ(c.groups[0].hosts[1].labels, (std::vector<std::pair<std::string, std::string>>{{"rack", "r1"}}));
  c = base;
  EXPECT_FALSE(sd.Expand(&c, dir.path)) << "nothing changed";

  // A faulty file keeps the hosts it last gave.
  std::ofstream(file) << R"([{"targets": ["not an address!"]}])";
  sd.ReadAgain();
  c = base;
  EXPECT_FALSE(sd.Expand(&c, dir.path));
  EXPECT_EQ(hostsOf(c), (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));

  std::ofstream(file) << R"([{"targets": ["192.0.2.3"]}])";
  sd.ReadAgain();
  c = base;
  EXPECT_TRUE(sd.Expand(&c, dir.path));
  EXPECT_EQ(hostsOf(c), (std::vector<std::string>{"192.0.2.1", "192.0.2.3"}));
}

}  // namespace
}  // namespace echoround::exporter
