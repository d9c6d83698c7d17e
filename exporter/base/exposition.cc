// The text exposition format's pieces: escaped label values and HELP texts, label
// pairs and their reader, integers and Go-style floating-point numbers.
#include "exporter/base/exposition.h"

#include <charconv>
#include <cmath>

namespace echoround::exporter {

void appendLabelValue(std::string& out, std::string_view value) {
  for (const char c : value) {
    switch (c) {
      case '\\': out.append("\\\\"); break;
      case '"': out.append("\\\""); break;
      case '\n': out.append("\\n"); break;
      default: out.push_back(c);
    }
  }
}

void appendHelpText(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      default: out.push_back(c);
    }
  }
}

void appendFamilyHeader(std::string& out, std::string_view name, std::string_view type,
                        std::string_view help) {
  out.append("# HELP ").append(name).push_back(' ');
  appendHelpText(out, help);
  out.append("\n# TYPE ").append(name).push_back(' ');
  out.append(type).push_back('\n');
}

std::string labelPairs(const std::vector<std::pair<std::string, std::string>>& labels) {
  std::string out;
  for (const auto& [name, value] : labels) {
    if (!out.empty()) out.push_back(',');
    out.append(name).append("=\"");
    appendLabelValue(out, value);
    out.push_back('"');
  }
  return out;
}

bool parseLabelPairs(std::string_view text, std::vector<std::pair<std::string, std::string>>& out) {
  out.clear();
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t eq = text.find("=\"", i);
    if (eq == std::string_view::npos) return false;
    std::pair<std::string, std::string> label;
    label.first.assign(text.substr(i, eq - i));
    i = eq + 2;
    for (;; ++i) {
      if (i >= text.size()) return false;
      const char c = text[i];
      if (c == '"') break;
      if (c != '\\') {
        label.second.push_back(c);
        continue;
      }
      if (++i >= text.size()) return false;
      label.second.push_back(text[i] == 'n' ? '\n' : text[i]);
    }
    out.push_back(std::move(label));
    ++i;  // the closing quote
    if (i < text.size() && text[i++] != ',') return false;
  }
  return true;
}

void appendUint(std::string& out, std::uint64_t v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void appendDouble(std::string& out, double v) {
  if (std::isnan(v)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out.append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  if (v == 0) {
    out.append(std::signbit(v) ? "-0" : "0");
    return;
  }
  // The shortest round-trip digits and exponent, from the scientific form "d.ddde±x".
  char buf[40];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exp = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  if (mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (const char c : mantissa)
    if (c != '.') digits.push_back(c);
  const int nd = static_cast<int>(digits.size());
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (nd > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    const int a = exp < 0 ? -exp : exp;
    if (a < 10) out.push_back('0');
    appendUint(out, static_cast<std::uint64_t>(a));
    return;
  }
  if (exp < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits);
    return;
  }
  const auto intDigits = static_cast<std::size_t>(exp + 1);
  if (static_cast<std::size_t>(nd) <= intDigits) {
    out.append(digits);
    out.append(intDigits - static_cast<std::size_t>(nd), '0');
    return;
  }
  out.append(digits, 0, intDigits);
  out.push_back('.');
  out.append(digits, intDigits);
}

std::string doubleText(double v) {
  std::string s;
  appendDouble(s, v);
  return s;
}

void appendSampleValue(std::string& out, double v, bool integer) {
  if (integer)
    appendUint(out, static_cast<std::uint64_t>(v));
  else
    appendDouble(out, v);
}

}  // namespace echoround::exporter
