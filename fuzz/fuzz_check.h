// What the fuzz targets share: a check that aborts, so that libFuzzer keeps the input
// that broke a property, and a way to cut the fuzz bytes into parts.
#ifndef ECHOROUND_FUZZ_FUZZ_CHECK_H_
#define ECHOROUND_FUZZ_FUZZ_CHECK_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#define FUZZ_CHECK(cond)                                                              \
  do {                                                                                \
    if (!(cond)) {                                                                    \
      std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                   \
    }                                                                                 \
  } while (0)

namespace echoround::fuzz {

// The fuzz bytes as text.
inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Takes the text up to the first |sep| (or all of it) off the front of |*rest|.
inline std::string_view takeUntil(std::string_view* rest, char sep) {
  const std::size_t at = rest->find(sep);
  const std::string_view head = rest->substr(0, at);
  *rest = at == std::string_view::npos ? std::string_view() : rest->substr(at + 1);
  return head;
}

}  // namespace echoround::fuzz

#endif  // ECHOROUND_FUZZ_FUZZ_CHECK_H_
