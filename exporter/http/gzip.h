// A gzip stream (zlib) that compresses a body piece by piece.
#ifndef ECHOROUND_EXPORTER_HTTP_GZIP_H_
#define ECHOROUND_EXPORTER_HTTP_GZIP_H_

#include <string>
#include <string_view>

#include <zlib.h>

namespace echoround::exporter {

// zlib's fastest level: a scrape of many targets is a large text, most of it label texts
// repeated, which level 1 already shrinks well; higher levels cost CPU on every scrape.
constexpr int kGzipLevel = 1;

class GzipStream {
 public:
  GzipStream();
  ~GzipStream();
  GzipStream(const GzipStream&) = delete;  // Owns zlib's state.
  GzipStream& operator=(const GzipStream&) = delete;

  // Compresses |in| and appends what zlib gives out so far to |out|.
  void Write(std::string_view in, std::string& out);
  // Ends the stream: appends the rest and the gzip trailer.
  void Finish(std::string& out);

 private:
  void run(std::string_view in, int flush, std::string& out);
  z_stream z_{};
  bool ok_ = false;
};

// |in| compressed whole.
std::string gzipText(std::string_view in);

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_HTTP_GZIP_H_
