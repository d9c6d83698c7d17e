// A gzip stream over zlib, compressing a body piece by piece.
#include "exporter/http/gzip.h"

#include <cstdlib>

#include "exporter/base/text.h"

namespace echoround::exporter {
namespace {

constexpr int kGzipWindowBits = 15 + 16;  // 32 KiB window, gzip header and trailer
constexpr int kMemLevel = 9;

}  // namespace

GzipStream::GzipStream() {
  ok_ = deflateInit2(&z_, kGzipLevel, Z_DEFLATED, kGzipWindowBits, kMemLevel,
                     Z_DEFAULT_STRATEGY) == Z_OK;
}

GzipStream::~GzipStream() {
  if (ok_) deflateEnd(&z_);
}

void GzipStream::run(std::string_view in, int flush, std::string& out) {
  if (!ok_) return;
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z_.avail_in = static_cast<uInt>(in.size());
  for (;;) {
    const std::size_t before = out.size();
    const std::size_t room = deflateBound(&z_, z_.avail_in) + 64;
    out.resize(before + room);
    z_.next_out = reinterpret_cast<Bytef*>(out.data() + before);
    z_.avail_out = static_cast<uInt>(room);
    const int rc = deflate(&z_, flush);
    out.resize(before + room - z_.avail_out);
    if (rc == Z_STREAM_END || rc == Z_STREAM_ERROR) return;
    if (z_.avail_in == 0 && z_.avail_out != 0) return;
  }
}

void GzipStream::Write(std::string_view in, std::string& out) { run(in, Z_NO_FLUSH, out); }

void GzipStream::Finish(std::string& out) { run({}, Z_FINISH, out); }

std::string gzipText(std::string_view in) {
  GzipStream z;
  std::string out;
  z.Write(in, out);
  z.Finish(out);
  return out;
}

bool acceptsGzip(std::string_view header) {
  while (!header.empty()) {
    const std::size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    const std::size_t semi = item.find(';');
    const std::string_view coding = trimBlanks(item.substr(0, semi));
    if (!equalsIgnoreCase(coding, "gzip") && !equalsIgnoreCase(coding, "x-gzip") &&
        coding != "*") {
      continue;
    }
    double q = 1;
    if (semi != std::string_view::npos) {
      std::string_view params = trimBlanks(item.substr(semi + 1));
      if (params.size() >= 2 && (params[0] == 'q' || params[0] == 'Q') && params[1] == '=') {
        const std::string value(trimBlanks(params.substr(2)));
        char* end = nullptr;
        q = std::strtod(value.c_str(), &end);
        if (end == value.c_str()) q = 1;
      }
    }
    if (q > 0) return true;
  }
  return false;
}

}  // namespace echoround::exporter
