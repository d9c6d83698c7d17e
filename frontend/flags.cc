#include "frontend/flags.h"

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

#include "frontend/quote.h"

namespace echoround::frontend {
namespace {

constexpr int kExitUsage = 2;
// The invocation name for a process started with an empty argument vector. Such a process
// has no arguments either, so no usage text is written with it.
constexpr std::string_view kFallbackProgramName = "echoround";
constexpr std::uint64_t kMaxInt64 = 0x7fffffffffffffff;

enum class FlagKind { kInt, kText };

// One defined option. |defaultText| is fixed when the option is defined, so the usage
// text always shows the defaults, never values already read.
struct Flag {
  std::string name;
  FlagKind kind;
  std::string usage;
  std::string defaultText;
  std::int64_t* intValue;  // Set for kInt.
  std::string* textValue;  // Set for kText.
};

std::string_view typeWord(FlagKind kind) { return kind == FlagKind::kInt ? "int" : "string"; }
std::string_view zeroText(FlagKind kind) { return kind == FlagKind::kInt ? "0" : ""; }

// The value of a digit character in |base|, or -1.
int digitValue(char ch, unsigned base) {
  int v = -1;
  if (ch >= '0' && ch <= '9') {
    v = ch - '0';
  } else if (ch >= 'a' && ch <= 'f') {
    v = ch - 'a' + 10;
  } else if (ch >= 'A' && ch <= 'F') {
    v = ch - 'A' + 10;
  }
  return v >= 0 && static_cast<unsigned>(v) < base ? v : -1;
}

// A table of options and the reader of a command line against it.
class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void defineText(std::string name, std::string_view value, std::string usage,
                  std::string* target) {
    *target = value;
    flags_.push_back({std::move(name), FlagKind::kText, std::move(usage), std::string(value),
                      nullptr, target});
  }

  void defineInt(std::string name, std::int64_t value, std::string usage,
                 std::int64_t* target) {
    *target = value;
    flags_.push_back({std::move(name), FlagKind::kInt, std::move(usage),
                      std::to_string(value), target, nullptr});
  }

  // Reads |args| (the arguments after the program name). Returns the exit status when
  // the process should end, with everything it has to say already written to |errFd|.
  std::optional<int> parse(std::span<char* const> args, int errFd) const {
    while (!args.empty()) {
      const std::string_view arg = args.front();
      if (arg.size() < 2 || arg[0] != '-') break;  // Not an option: reading stops here.
      args = args.subspan(1);
      std::string_view name = arg.substr(1);
      if (name[0] == '-') {
        if (arg.size() == 2) break;  // "--" is consumed and ends the options.
        name.remove_prefix(1);
      }
      if (name[0] == '-' || name[0] == '=') {
        return fail(errFd, "bad flag syntax: " + std::string(arg));
      }
      std::optional<std::string_view> value;
      if (std::size_t eq = name.find('='); eq != std::string_view::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      const Flag* flag = find(name);
      if (flag == nullptr) {
        if (name == "h" || name == "help") {
          writeUsage(errFd);
          return kExitUsage;
        }
        return fail(errFd, "flag provided but not defined: -" + std::string(name));
      }
      if (!value) {
        // The next argument is the value, whatever it looks like.
        if (args.empty()) return fail(errFd, "flag needs an argument: -" + std::string(name));
        value = args.front();
        args = args.subspan(1);
      }
      if (Error err = set(*flag, *value)) {
        return fail(errFd, "invalid value " + quote(*value) + " for flag -" +
                               std::string(name) + ": " + err.Text());
      }
    }
    return std::nullopt;
  }

 private:
  const Flag* find(std::string_view name) const {
    for (const Flag& f : flags_) {
      if (f.name == name) return &f;
    }
    return nullptr;
  }

  static Error set(const Flag& flag, std::string_view value) {
    if (flag.kind == FlagKind::kText) {
      *flag.textValue = value;
      return Error();
    }
    return parseInt64(value, flag.intValue);
  }

  int fail(int errFd, const std::string& message) const {
    writeLine(errFd, message);
    writeUsage(errFd);
    return kExitUsage;
  }

  // The heading, then one entry per option in byte order of the names; each written with
  // one write.
  void writeUsage(int errFd) const {
    writeLine(errFd, "Usage of " + program_ + ":");
    std::vector<const Flag*> sorted;
    for (const Flag& f : flags_) sorted.push_back(&f);
    std::sort(sorted.begin(), sorted.end(),
              [](const Flag* a, const Flag* b) { return a->name < b->name; });
    for (const Flag* f : sorted) writeLine(errFd, usageEntry(*f));
  }

  static std::string usageEntry(const Flag& f) {
    std::string entry = "  -" + f.name;
    entry += " ";
    entry += typeWord(f.kind);
    // A short entry keeps its usage on the same line; a longer one moves it to the next.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    for (char ch : f.usage) {
      entry.push_back(ch);
      if (ch == '\n') entry += "    \t";
    }
    if (f.defaultText != zeroText(f.kind)) {
      entry += " (default ";
      entry += f.kind == FlagKind::kText ? quote(f.defaultText) : f.defaultText;
      entry += ")";
    }
    return entry;
  }

  std::string program_;
  std::vector<Flag> flags_;  // In the order of definition.
};

}  // namespace

Error parseInt64(std::string_view text, std::int64_t* out) {
  const auto fail = [text](const char* reason) {
    return Error("parse int64: parsing " + quote(text) + ": " + reason);
  };
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  unsigned base = 10;
  if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  } else if (!digits.empty() && digits[0] == '0') {
    base = 8;  // The leading 0 is itself an octal digit, so a lone 0 reads as zero.
  }
  if (digits.empty()) return fail("invalid syntax");
  // The whole text is checked before the range, so a malformed text never reads as out
  // of range.
  for (char ch : digits) {
    if (digitValue(ch, base) < 0) return fail("invalid syntax");
  }
  const std::uint64_t limit = negative ? kMaxInt64 + 1 : kMaxInt64;
  std::uint64_t magnitude = 0;
  for (char ch : digits) {
    const auto d = static_cast<std::uint64_t>(digitValue(ch, base));
    if (magnitude > (limit - d) / base) return fail("value out of range");
    magnitude = magnitude * base + d;
  }
  // Negate in unsigned arithmetic: the magnitude 2^63 is the most negative value.
  *out = static_cast<std::int64_t>(negative ? ~magnitude + 1 : magnitude);
  return Error();
}

std::optional<int> parseFlags(int argc, char** argv, Options* opts, int errFd) {
  const bool haveArgv = argc > 0 && argv != nullptr && argv[0] != nullptr;
  FlagSet flags(haveArgv ? std::string(argv[0]) : std::string(kFallbackProgramName));
  // The usage text and the option messages are a fixed output format that users' scripts
  // read: keep their words, spacing and line breaks exactly.
  flags.defineText("host", kDefaultHost, "Hostname to ping", &opts->host);
  flags.defineInt("c", kDefaultCount, "Number of times to wait for the ", &opts->count);
  if (!haveArgv) return std::nullopt;
  return flags.parse(std::span<char* const>(argv + 1, static_cast<std::size_t>(argc - 1)), errFd);
}

}  // namespace echoround::frontend
