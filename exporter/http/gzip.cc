// A gzip stream over zlib, compressing a body piece by piece.
#include "exporter/http/gzip.h"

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

}  // namespace echoround::exporter
