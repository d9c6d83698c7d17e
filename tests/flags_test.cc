/*
 * Pins down how the command line is read, both as a whole through parseFlags and for single
 * numbers through parseInt64. Most parseFlags cases are table rows that go through parse(), which
 * builds an argv, captures the error stream and hands back the exit code, the options and the
 * separate writes. An empty exit code stands for a command line that was accepted; help and
 * mistakes both give a code and the usage text. The parseInt64 tables then cover the number syntax
 * directly, including the error texts that parseFlags repeats inside its own messages.
 */
#include "frontend/flags.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/record_capture.h"
#include "tests/usage_text.h"

namespace echoround::frontend {
namespace {

using testutil::RecordCapture;
using testutil::usageWrites;

// Requests for help and wrong command lines share this code, so only the captured writes tell the
// two apart.
constexpr int kUsage = 2;

// Holds everything a test can observe of one parseFlags call, so that a row can check the result,
// the options and the output together.
struct Outcome {
  // Empty when the command line was accepted; otherwise the status that parseFlags returned.
  std::optional<int> exitCode;
  Options opts;
  std::vector<std::string> writes;  // What went to the error stream, one entry per write.
};

// Runs the reader on |args| (program name first) with its error stream captured.
Outcome parse(std::vector<std::string> args) {
  std::vector<char*> argv;
  // The pointers refer to the strings' own buffers in |args|, which is this function's copy. It
  // must not be resized or reassigned before parseFlags returns, or they would dangle.
  for (std::string& a : args) argv.push_back(a.data());
  // Ends the array with a null pointer, as main's argv does. The count passed below comes from
  // |args|, so it includes the program name but not this terminator: {"echoround", "-c", "5"}
  // gives 3.
  argv.push_back(nullptr);
  RecordCapture err;
  Outcome out;
  // Neither this host nor the count below is expected by any row. A row that expects "example.com"
  // or 3 therefore passes only if parseFlags itself stores the defaults.
  out.opts.host = "not the default";
  out.opts.count = -42;
  out.exitCode = parseFlags(static_cast<int>(args.size()), argv.data(), &out.opts, err.writeFd());
  out.writes = err.Drain();
  return out;
}

// Each row gives the arguments after the program name and both options as they must end up, so an
// option that is not mentioned is checked for its default too. In {"-host", "-c", "5"}, "-c" is
// taken as the host; "5" is then no option and ends the reading, which leaves the count at 3.
TEST(ParseFlags, ReadsTheAcceptedForms) {
  const std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const struct {
    std::vector<std::string> args;
    std::string host;
    std::int64_t count;
  } kCases[] = {
      {{}, "example.com", 3},
      {{"-host", "h", "-c", "5"}, "h", 5},
      {{"--host", "h", "--c", "5"}, "h", 5},
      {{"-host=h", "--c=5"}, "h", 5},
      {{"-c", "0x2"}, "example.com", 2},
      {{"-c", "02"}, "example.com", 2},
      {{"-c", "+2"}, "example.com", 2},
      {{"-c", "010"}, "example.com", 8},
      {{"-c=-1"}, "example.com", -1},
      {{"-c", "-9223372036854775808"}, "example.com", kMin},
      {{"-c", "9223372036854775807"}, "example.com", kMax},
      // The last occurrence wins.
      {{"-c", "1", "-c", "2"}, "example.com", 2},
      // "--" is consumed and ends the options.
      {{"-c", "2", "--", "-c", "5"}, "example.com", 2},
      // Reading stops at the first argument that is not an option, or at a lone dash.
      {{"-c", "1", "extra", "-host", "x"}, "example.com", 1},
      {{"-c", "1", "-", "-host", "x"}, "example.com", 1},
      {{"-c", "1", "-", "-nonsense"}, "example.com", 1},
      // The value is everything after the first "=".
      {{"-host=a=b"}, "a=b", 3},
      {{"-host="}, "", 3},
      // Without "=", the next argument is the value whatever it looks like.
      {{"-host", "-c", "5"}, "-c", 3},
      {{"-host", "--"}, "--", 3},
      {{"-host", ""}, "", 3},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> args = {"echoround"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(testing::PrintToString(args));
    Outcome out = parse(args);
    EXPECT_EQ(out.exitCode, std::nullopt);
    EXPECT_EQ(out.opts.host, c.host);
    EXPECT_EQ(out.opts.count, c.count);
    // An accepted command line must be silent, even when arguments are left unread after the
    // stopping point.
    EXPECT_TRUE(out.writes.empty());
  }
}

// Help ends the reading at once: in {"-h", "-x"} the undefined -x is never reported. A value
// attached to the option, as in "-help=yes", makes no difference.
TEST(ParseFlags, HelpWritesTheUsageTextAlone) {
  const std::vector<std::vector<std::string>> kCases = {
      {"-h"}, {"-help"}, {"--h"}, {"--help"}, {"-help=yes"}, {"-h="}, {"-h", "-x"},
      {"-c", "5", "-h"},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> args = {"echoround"};
    args.insert(args.end(), c.begin(), c.end());
    SCOPED_TRACE(testing::PrintToString(args));
    Outcome out = parse(args);
    EXPECT_EQ(out.exitCode, kUsage);
    // Comparing the vectors checks how the text is divided into writes as well as its content, so
    // joining or splitting writes in the implementation fails here.
    EXPECT_EQ(out.writes, usageWrites("echoround"));
  }
}

// An undefined or incomplete option is named with one dash however it was typed, so "--x" is
// reported as -x, while a syntax error repeats the argument unchanged, as in "---c". In {"-c",
// "-h"} the "-h" is consumed as the value of -c, which makes it a bad number and not a request for
// help.
TEST(ParseFlags, WrongCommandLineWritesOneMessageThenTheUsageText) {
  const struct {
    std::vector<std::string> args;
    // Has no line end; the loop below adds it.
    const char* message;
  } kCases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x"}, "flag provided but not defined: -x"},
      {{"-x=1"}, "flag provided but not defined: -x"},
      {{"-C", "5"}, "flag provided but not defined: -C"},
      {{"-Host", "h"}, "flag provided but not defined: -Host"},
      {{"-x", "-h"}, "flag provided but not defined: -x"},
      // The usage text shows the defaults, not the values already read.
      {{"-c", "5", "-host", "h", "-x"}, "flag provided but not defined: -x"},
      {{"---c"}, "bad flag syntax: ---c"},
      {{"-=3"}, "bad flag syntax: -=3"},
      {{"--=3"}, "bad flag syntax: --=3"},
      {{"-c"}, "flag needs an argument: -c"},
      {{"--c"}, "flag needs an argument: -c"},
      {{"-host"}, "flag needs an argument: -host"},
      {{"-c", "-h"},
       "invalid value \"-h\" for flag -c: parse int64: parsing \"-h\": invalid syntax"},
      {{"-c="}, "invalid value \"\" for flag -c: parse int64: parsing \"\": invalid syntax"},
      {{"-c=5=6"},
       "invalid value \"5=6\" for flag -c: parse int64: parsing \"5=6\": invalid syntax"},
      {{"-c", "1", "-c", "x"},
       "invalid value \"x\" for flag -c: parse int64: parsing \"x\": invalid syntax"},
      {{"-c", "08"},
       "invalid value \"08\" for flag -c: parse int64: parsing \"08\": invalid syntax"},
      {{"-c", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -c: parse int64: parsing "
       "\"99999999999999999999\": value out of range"},
      {{"-c", "a\"b"},
       "invalid value \"a\\\"b\" for flag -c: parse int64: parsing \"a\\\"b\": invalid syntax"},
      {{"-c", "\t1"},
       "invalid value \"\\t1\" for flag -c: parse int64: parsing \"\\t1\": invalid syntax"},
      // The first problem ends the reading.
      {{"-c", "x", "-y"},
       "invalid value \"x\" for flag -c: parse int64: parsing \"x\": invalid syntax"},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> args = {"echoround"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(testing::PrintToString(args));
    Outcome out = parse(args);
    EXPECT_EQ(out.exitCode, kUsage);
    // The message and its line end must arrive in a single write, ahead of the writes of the usage
    // text.
    std::vector<std::string> want = {std::string(c.message) + "\n"};
    for (const std::string& w : usageWrites("echoround")) want.push_back(w);
    // Equality also rules out anything extra, such as a second message for "-y" after "x" was
    // refused, or a second usage text for the "-h" that follows "-x".
    EXPECT_EQ(out.writes, want);
  }
}

TEST(ParseFlags, UsageHeadingShowsTheInvocationNameAsGiven) {
  // The names cover paths that must not be shortened or normalized, an empty name, and quotes
  // inside a name.
  for (const std::string program :
       {"./build/echoround", "/usr/local/bin/../bin//echoround", "", "name with \"quote\""}) {
    SCOPED_TRACE(program);
    EXPECT_EQ(parse({program, "-help"}).writes, usageWrites(program));
  }
}

// With a count of 0 there is not even a program name, and the null argv must not be read. This
// calls parseFlags directly because parse() always passes a real array.
TEST(ParseFlags, EmptyArgumentVectorGivesTheDefaults) {
  Options opts;
  // Differs from the default of 3, so the check below shows that the value was overwritten.
  opts.count = 7;
  RecordCapture err;
  EXPECT_EQ(parseFlags(0, nullptr, &opts, err.writeFd()), std::nullopt);
  EXPECT_EQ(opts.host, "example.com");
  EXPECT_EQ(opts.count, 3);
  EXPECT_TRUE(err.Drain().empty());
}

// A leading 0 selects octal and 0x or 0X hexadecimal, after an optional sign: "-010" is -(1*8) =
// -8. The rows at the limits matter because the lowest value has a magnitude one above the
// highest, so reading the digits as a positive int64 and negating afterwards would overflow.
TEST(ParseInt64, ReadsSignBaseAndTheWholeRange) {
  const struct {
    const char* text;
    std::int64_t want;
  } kCases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"00", 0},
      {"7", 7},
      {"+2", 2},
      {"-12", -12},
      {"010", 8},
      {"-010", -8},
      {"0x10", 16},
      {"0X1f", 31},
      {"0xaBcD", 0xabcd},
      {"-0x10", -16},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"0x7fffffffffffffff", std::numeric_limits<std::int64_t>::max()},
      {"-0x8000000000000000", std::numeric_limits<std::int64_t>::min()},
      {"0777777777777777777777", std::numeric_limits<std::int64_t>::max()},
      {"-01000000000000000000000", std::numeric_limits<std::int64_t>::min()},
      {"00000000000000000000000000001", 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // No row expects 99, so a call that reports success without storing a result is caught, even
    // where the answer is 0.
    std::int64_t got = 99;
    Error err = parseInt64(c.text, &got);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(got, c.want);
  }
}

// Covers both reasons for refusal and the quoting of the text. The limit depends on the sign:
// 9223372036854775808 is out of range here, yet with a minus sign it is accepted in the table
// above. "08" fails on syntax, since its leading 0 makes it octal and 8 is no octal digit.
TEST(ParseInt64, RejectsWithTheReasonAndTheValueQuoted) {
  const struct {
    // A std::string and not a C string, because one row contains a NUL byte. Cut off at that byte,
    // it would read as the valid number "1".
    std::string text;
    const char* want;
  } kCases[] = {
      {"", "parse int64: parsing \"\": invalid syntax"},
      {"+", "parse int64: parsing \"+\": invalid syntax"},
      {"-", "parse int64: parsing \"-\": invalid syntax"},
      {"0x", "parse int64: parsing \"0x\": invalid syntax"},
      {"-0X", "parse int64: parsing \"-0X\": invalid syntax"},
      {"08", "parse int64: parsing \"08\": invalid syntax"},
      {"0x1g", "parse int64: parsing \"0x1g\": invalid syntax"},
      {"0b1", "parse int64: parsing \"0b1\": invalid syntax"},
      {"0o7", "parse int64: parsing \"0o7\": invalid syntax"},
      {"1_000", "parse int64: parsing \"1_000\": invalid syntax"},
      {"0x_1", "parse int64: parsing \"0x_1\": invalid syntax"},
      {" 1", "parse int64: parsing \" 1\": invalid syntax"},
      {"1 ", "parse int64: parsing \"1 \": invalid syntax"},
      {"1.0", "parse int64: parsing \"1.0\": invalid syntax"},
      {"1e3", "parse int64: parsing \"1e3\": invalid syntax"},
      {"++1", "parse int64: parsing \"++1\": invalid syntax"},
      {"0x-1", "parse int64: parsing \"0x-1\": invalid syntax"},
      {"ab", "parse int64: parsing \"ab\": invalid syntax"},
      {std::string("1\0", 2), "parse int64: parsing \"1\\x00\": invalid syntax"},
      {"\xd9\xa3", "parse int64: parsing \"\xd9\xa3\": invalid syntax"},  // ARABIC-INDIC DIGIT THREE
      // A malformed text is a syntax error even when its digits alone would overflow.
      {"99999999999999999999x", "parse int64: parsing \"99999999999999999999x\": invalid syntax"},
      {"99999999999999999999", "parse int64: parsing \"99999999999999999999\": value out of range"},
      {"9223372036854775808", "parse int64: parsing \"9223372036854775808\": value out of range"},
      {"+9223372036854775808", "parse int64: parsing \"+9223372036854775808\": value out of range"},
      {"-9223372036854775809", "parse int64: parsing \"-9223372036854775809\": value out of range"},
      {"0x8000000000000000", "parse int64: parsing \"0x8000000000000000\": value out of range"},
      {"-0x8000000000000001", "parse int64: parsing \"-0x8000000000000001\": value out of range"},
      {"01000000000000000000000", "parse int64: parsing \"01000000000000000000000\": value out of range"},
      {"0x10000000000000000", "parse int64: parsing \"0x10000000000000000\": value out of range"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    std::int64_t got = 99;
    Error err = parseInt64(c.text, &got);
    EXPECT_TRUE(err);
    // The text is the tail of the message for a bad -c value, which parseFlags precedes with the
    // quoted value and the flag's name. Changing the wording here therefore also affects the
    // command line table above.
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_EQ(got, 99) << "a rejected text leaves the value alone";
  }
}

}  // namespace
}  // namespace echoround::frontend
