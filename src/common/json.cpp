/*
 * Converts between JSON text and nlohmann documents under one fixed set of rules, and supplies the
 * key matching and error texts for decoding. Parse runs CheckDepth ahead of the parser, so the
 * trees it returns have a bounded depth for recursive walks such as DumpTo. Both Dump overloads go
 * through DumpTo, which appends to one output string and leaves strings to AppendString and
 * floating-point numbers to AppendDouble.
 */
#include "common/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace agent::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  size_t len;
  unsigned code;
  // Lead bytes C0 and C1 could only start overlong forms, and F5 and up would pass U+10FFFF, so
  // they fall through to the refusal.
  if (c >= 0xC2 && c <= 0xDF)
    len = 2, code = c & 0x1F;
  else if (c >= 0xE0 && c <= 0xEF)
    len = 3, code = c & 0x0F;
  else if (c >= 0xF0 && c <= 0xF4)
    len = 4, code = c & 0x07;
  else
    return 0;
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  // Refuses overlong forms and UTF-16 surrogates: E0 80 80 decodes to 0, below 0x800, and gives 0.
  // E2 80 A8 builds up 0x2, 0x80, 0x2028 and gives 3.
  if ((len == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
      (len == 4 && (code < 0x10000 || code > 0x10FFFF)))
    return 0;
  return len;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // The size test comes first because std::equal reads as many bytes of b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

template <class Doc>
void DumpTo(std::string& out, const Doc& doc, bool sort_keys) {
  switch (doc.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      break;
    case nlohmann::json::value_t::boolean:
      out += doc.template get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(doc.template get<int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(doc.template get<uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      if (!AppendDouble(out, doc.template get<double>())) out += "null";
      break;
    case nlohmann::json::value_t::string:
      AppendString(out, doc.template get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::binary:
      out += "null";
      break;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : doc) {
        if (!first) out += ',';
        first = false;
        DumpTo(out, item, sort_keys);
      }
      out += ']';
      break;
    }
    case nlohmann::json::value_t::object: {
      std::vector<std::pair<const std::string*, const Doc*>> members;
      for (auto it = doc.begin(); it != doc.end(); ++it) members.emplace_back(&it.key(), &it.value());
      if (sort_keys)
        std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
      out += '{';
      bool first = true;
      for (const auto& [key, value] : members) {
        if (!first) out += ',';
        first = false;
        AppendString(out, *key);
        out += ':';
        DumpTo(out, *value, sort_keys);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

absl::Status CheckDepth(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the escaped character, so the quote in \" does not end the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // The 1000th open level passes and the 1001st fails.
      if (++depth > kMaxDepth)
        return absl::InvalidArgumentError("json: nesting deeper than " + std::to_string(kMaxDepth) +
                                          " levels at offset " + std::to_string(i));
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Surplus closing brackets do not take depth below 0, and bracket kinds are not matched;
      // malformed text is left to the parser.
      --depth;
    }
  }
  return absl::OkStatus();
}

absl::StatusOr<Value> Parse(std::string_view text) {
  if (absl::Status depth = CheckDepth(text); !depth.ok()) return depth;
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    std::string message = e.what();
    // Strips the library's tag: "[json.exception.parse_error.101] parse error" becomes "parse
    // error".
    if (const auto end = message.find("] "); message.rfind("[json.exception", 0) == 0 && end != std::string::npos)
      message.erase(0, end + 2);
    return absl::InvalidArgumentError(message);
  }
}

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
        case '>':
        case '&':
          AppendUnicodeEscape(out, c);
          break;
        default:
          if (c < 0x20)
            AppendUnicodeEscape(out, c);
          else
            out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const size_t len = Utf8SequenceLength(s, i);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    const std::string_view seq = s.substr(i, len);
    // U+2028 and U+2029 are legal in JSON strings but end a line in older JavaScript, where the
    // raw characters would break a string literal.
    if (seq == "\xE2\x80\xA8")
      out += "\\u2028";
    else if (seq == "\xE2\x80\xA9")
      out += "\\u2029";
    else
      out += seq;
    i += len;
  }
  out += '"';
}

bool AppendDouble(std::string& out, double v) {
  if (std::isnan(v) || std::isinf(v)) return false;
  const double abs = std::fabs(v);
  // Zero is tested apart, since it is below 1e-6 yet has to print as 0 and not in exponent form.
  const bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  char buf[64];
  const auto result = exponent ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific)
                               : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string_view text(buf, result.ptr - buf);
  // Exponents are written with at least one digit: 1e-07 becomes 1e-7.
  const size_t n = text.size();
  // For "1e-07" n is 5: the first 3 characters, "1e-", are kept and the last digit is added.
  // "1e-10" has a 1 in the tested place and stays whole, and positive exponents start at 21, so
  // they have no leading zero.
  if (exponent && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    out.append(text.substr(0, n - 2));
    out += text[n - 1];
  } else {
    out.append(text);
  }
  return true;
}

std::string Dump(const nlohmann::json& doc) {
  std::string out;
  DumpTo(out, doc, true);
  return out;
}

std::string Dump(const Value& doc) {
  std::string out;
  DumpTo(out, doc, false);
  return out;
}

int MatchKey(std::string_view key, const std::string_view* keys, int count) {
  for (int i = 0; i < count; ++i)
    if (keys[i] == key) return i;
  // A pass of its own, so that an exact match later in the list wins: with keys "id" and "ID",
  // "ID" gives 1 and "Id" gives 0.
  for (int i = 0; i < count; ++i)
    if (EqualFold(keys[i], key)) return i;
  return -1;
}

std::string JsonTypeName(const Value& v) {
  if (v.is_number()) return "number";
  return v.type_name();
}

absl::Status TypeError(const Value& v, std::string_view field, std::string_view want) {
  std::string what = JsonTypeName(v);
  // The number is shown because its value can be the fault, as when DecodeInteger gets a fraction
  // or a number out of range: "cannot unmarshal number 1.5 into field a of type int64".
  if (v.is_number()) what += " " + Dump(v);
  return absl::InvalidArgumentError("json: cannot unmarshal " + what + " into field " + std::string(field) +
                                    " of type " + std::string(want));
}

}  // namespace agent::json
