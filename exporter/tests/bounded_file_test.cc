#include "exporter/base/bounded_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "exporter/tests/temp_dir.h"

namespace echoround::exporter {
namespace {

TEST(ReadBoundedFile, ReadsARegularFileWithinItsBoundAndRefusesTheRest) {
  TempDir dir;
  const std::string file = dir.path + "/config.yml";
  std::ofstream(file) << "groups: []\n";
  const std::string fifo = dir.path + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  std::string text;
  EXPECT_EQ(readBoundedFile(file, 100, &text), "");
  EXPECT_EQ(text, "groups: []\n");
  EXPECT_EQ(readBoundedFile(file, 11, &text), "");
  EXPECT_EQ(readBoundedFile(file, 10, &text), "larger than 10 bytes");
  EXPECT_EQ(readBoundedFile(dir.path + "/none", 100, &text), "no such file or directory");
  EXPECT_EQ(readBoundedFile(fifo, 100, &text), "a FIFO, not a regular file");
  EXPECT_NE(readBoundedFile(dir.path, 100, &text), "");
}

TEST(ReadBoundedFile, SizesAsTheMessagesGiveThem) {
  EXPECT_EQ(sizeText(64u << 20), "64 MiB");
  EXPECT_EQ(sizeText(16u << 10), "16 KiB");
  EXPECT_EQ(sizeText(1000), "1000 bytes");
}

}  // namespace
}  // namespace echoround::exporter
