/*
 * Renders samples as text for the log, in two independent forms. ProtoText builds its text field
 * by field through AppendField, which places the blanks and has strings quoted, while numbers come
 * ready made from FloatText or std::to_string. BraceText formats the whole record in one call,
 * with no quoting and no field left out.
 */
#include "metric/sample_text.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace agent {
namespace {

void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        // Other control bytes become a backslash and three octal digits, so 0x1b gives \033.
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
        // escaped too; as it is, UTF-8 text passes unchanged.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\{:03o}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// Shortest text that reads back to `value`, in exponent form when the exponent is
// below -4 or at least 6 (1e+06, 1.5e-05), otherwise plain (123456.7, 0.0001).
std::string FloatText(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  const auto sci = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view text(buf, sci.ptr - buf);
  // The exponent is read from the text written, not from the rest of the buffer.
  const std::string_view digits = text.substr(text.find('e') + 1);
  int exponent = 0;
  // from_chars takes a minus sign but no plus, so the plus is stepped over: 1e+06 gives 6, 1.5e-05
  // gives -5.
  std::from_chars(digits.data() + (digits.front() == '+' ? 1 : 0), digits.data() + digits.size(), exponent);
  if (exponent < -4 || exponent >= 6) return std::string(text);
  const auto fixed = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, fixed.ptr - buf);
}

void AppendField(std::string& out, std::string_view name, std::string_view value, bool quoted) {
  if (!out.empty()) out += ' ';
  out += name;
  out += ':';
  if (quoted) {
    AppendQuoted(out, value);
  } else {
    out += value;
  }
}

}  // namespace

std::string ProtoText(const MetricValue& sample) {
  std::string out;
  if (!sample.metric.empty()) AppendField(out, "Metric", sample.metric, true);
  if (!sample.endpoint.empty()) AppendField(out, "Endpoint", sample.endpoint, true);
  if (!sample.tags.empty()) AppendField(out, "Tags", sample.tags, true);
  // -0.0 compares equal to 0, so the sign test is what keeps it, as Value:-0; NaN compares unequal
  // to 0 and is printed.
  if (sample.value != 0 || std::signbit(sample.value)) AppendField(out, "Value", FloatText(sample.value), false);
  if (sample.timestamp != 0) AppendField(out, "Timestamp", std::to_string(sample.timestamp), false);
  if (!sample.metric_type.empty()) AppendField(out, "MetricType", sample.metric_type, true);
  if (sample.frequency != 0) AppendField(out, "Frequency", std::to_string(sample.frequency), false);
  return out;
}

std::string BraceText(const MetricValue& s) {
  return fmt::format("&{{{} {} {} {} {} {} {}}}", s.metric, s.endpoint, s.tags, s.value, s.timestamp, s.metric_type,
                     s.frequency);
}

}  // namespace agent
