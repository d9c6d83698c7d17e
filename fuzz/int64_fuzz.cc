// The integer reading of -c, against a reference of its own: the sign and the base come
// from a table of the accepted forms, and std::from_chars reads the digits into an
// unsigned magnitude, whose range is checked apart. The same texts must be accepted,
// with the same value, and a rejected text leaves the target alone and says why in the
// fixed shape.
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>

#include "frontend/flags.h"
#include "frontend/quote.h"
#include "fuzz/fuzz_check.h"

namespace {

enum class Outcome { kValue, kSyntax, kRange };

// What may follow the sign, longest prefix first: the prefix, the base of the digits
// after it, and whether those digits may be missing (the lone 0, which is zero).
struct Form {
  std::string_view prefix;
  int base;
  bool bareIsZero;
};
constexpr Form kForms[] = {
    {"0x", 16, false},
    {"0X", 16, false},
    {"0", 8, true},
    {"", 10, false},
};

Outcome reference(std::string_view text, std::int64_t* value) {
  const bool negative = text.starts_with('-');
  if (negative || text.starts_with('+')) text.remove_prefix(1);
  const Form* form = &kForms[std::size(kForms) - 1];
  for (const Form& f : kForms) {
    if (text.starts_with(f.prefix)) {
      form = &f;
      break;
    }
  }
  const std::string_view digits = text.substr(form->prefix.size());
  if (digits.empty()) {
    if (!form->bareIsZero) return Outcome::kSyntax;
    *value = 0;
    return Outcome::kValue;
  }
  // For an unsigned type from_chars takes digits of the base only: no sign, no prefix,
  // no blanks. Past the range it still reads every digit and says so.
  std::uint64_t magnitude = 0;
  const char* end = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), end, magnitude, form->base);
  if (ptr != end || ec == std::errc::invalid_argument) return Outcome::kSyntax;
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (ec == std::errc::result_out_of_range || magnitude > kMax + (negative ? 1 : 0))
    return Outcome::kRange;
  if (!negative) {
    *value = static_cast<std::int64_t>(magnitude);
  } else if (magnitude == kMax + 1) {
    *value = std::numeric_limits<std::int64_t>::min();
  } else {
    *value = -static_cast<std::int64_t>(magnitude);
  }
  return Outcome::kValue;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = echoround::fuzz::asText(data, size);
  constexpr std::int64_t kUntouched = 0x5eed;
  std::int64_t got = kUntouched;
  const echoround::Error err = echoround::frontend::parseInt64(text, &got);
  std::int64_t want = 0;
  const Outcome outcome = reference(text, &want);
  if (outcome == Outcome::kValue) {
    FUZZ_CHECK(!err);
    FUZZ_CHECK(got == want);
    return 0;
  }
  const char* reason = outcome == Outcome::kRange ? "value out of range" : "invalid syntax";
  FUZZ_CHECK(err);
  FUZZ_CHECK(got == kUntouched);
  FUZZ_CHECK(err.Text() == "parse int64: parsing " + echoround::frontend::quote(text) + ": " + reason);
  return 0;
}
