// The integer reading of -c, against a reference built on std::from_chars: the same
// texts are accepted, with the same value, and a rejected text leaves the target alone
// and says why in the fixed shape.
#include <charconv>
#include <cstdint>
#include <string>

#include "frontend/flags.h"
#include "frontend/quote.h"
#include "fuzz/fuzz_check.h"

namespace {

enum class Outcome { kValue, kSyntax, kRange };

bool allDigits(std::string_view s, int base) {
  for (char ch : s) {
    int v = ch >= '0' && ch <= '9'   ? ch - '0'
            : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
            : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                     : 99;
    if (v >= base) return false;
  }
  return true;
}

// An optional sign; then "0x"/"0X" and hex digits, or 0 and octal digits, or decimal.
Outcome reference(std::string_view text, std::int64_t* value) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  } else if (!digits.empty() && digits[0] == '0') {
    base = 8;
  }
  if (digits.empty() || !allDigits(digits, base)) return Outcome::kSyntax;
  // from_chars reads a minus sign itself, so the most negative value needs no care.
  const std::string signedDigits = (negative ? "-" : "") + std::string(digits);
  const char* end = signedDigits.data() + signedDigits.size();
  const auto [ptr, ec] = std::from_chars(signedDigits.data(), end, *value, base);
  if (ec == std::errc::result_out_of_range) return Outcome::kRange;
  FUZZ_CHECK(ec == std::errc() && ptr == end);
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
