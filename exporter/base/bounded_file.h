// Reading a file that someone else may have put at a path: the configuration, a file_sd
// list, the web configuration and its certificates, a /proc file. Only a regular file is
// read, of bounded size, and it is opened without blocking, so a FIFO or a device at the
// path is refused at once rather than waited on or read without end.
#ifndef ECHOROUND_EXPORTER_BASE_BOUNDED_FILE_H_
#define ECHOROUND_EXPORTER_BASE_BOUNDED_FILE_H_

#include <cstddef>
#include <string>

namespace echoround::exporter {

// Reads |path| whole into |text| when it is a regular file of at most |maxBytes| (also
// while it is read: it may grow meanwhile). Returns "" on success, otherwise why, without
// the path: "no such file or directory", "a FIFO, not a regular file", "larger than
// 64 MiB", ... |text| holds what was read so far on a fault.
std::string readBoundedFile(const std::string& path, std::size_t maxBytes, std::string* text);

// "64 MiB", "16 KiB", "1000 bytes": a size bound as the messages above give it.
std::string sizeText(std::size_t bytes);

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_BASE_BOUNDED_FILE_H_
