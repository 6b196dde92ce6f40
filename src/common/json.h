// The agent's JSON rules, written once and used for every JSON form:
//
// Decoding: object keys match fields exactly first, then without regard to case;
// unknown keys are ignored; a missing key or a null leaves the default; a value of
// the wrong JSON type fails the whole document with an error naming the field.
// Encoding: fields in declaration order; fields flagged kOmitEmpty are left out when
// they hold their zero value; "<", ">", "&" are written as \u003c, \u003e, \u0026;
// numbers in the shortest form that reads back to the same double (plain decimal in
// [1e-6, 1e21), exponent form otherwise); map keys in ascending byte order.
//
// A record describes its fields once by specialising json::Fields:
//
//   template <> struct json::Fields<Point> {
//     static constexpr std::string_view kName = "Point";
//     static constexpr auto kList = std::make_tuple(json::Field("X", &Point::x, json::kOmitEmpty),
//                                                   json::Field("Y", &Point::y));
//   };
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace agent::json {

// Parsed documents keep their keys in document order, so a later duplicate key wins.
using Value = nlohmann::ordered_json;

enum FieldFlags : unsigned { kNone = 0, kOmitEmpty = 1 };

template <class T, class M>
struct FieldDef {
  std::string_view key;
  M T::*member;
  unsigned flags;
};

template <class T, class M>
constexpr FieldDef<T, M> Field(std::string_view key, M T::*member, unsigned flags = kNone) {
  return {key, member, flags};
}

// Specialised by every record that has a JSON form (see the top of this file).
template <class T>
struct Fields;

template <class T>
concept Record = requires {
  Fields<T>::kList;
};

// ---- Low-level pieces ----

// Arrays and objects nested deeper than this are refused before parsing: a parsed
// tree is copied, written and compared recursively, so depth costs stack.
inline constexpr int kMaxDepth = 1000;

// An error when `text` nests arrays and objects deeper than kMaxDepth (brackets
// inside strings do not count). Parse applies it; use it before any other parser.
absl::Status CheckDepth(std::string_view text);

// Parses a document; the error text says where and why it failed.
absl::StatusOr<Value> Parse(std::string_view text);

// Appends `s` as a JSON string literal (invalid UTF-8 becomes U+FFFD).
void AppendString(std::string& out, std::string_view s);
// Appends a number in the shortest round-trip form; false for NaN and infinities,
// which JSON cannot carry (nothing is appended then).
bool AppendDouble(std::string& out, double v);
// Writes any nlohmann document with the rules above (objects in key order).
std::string Dump(const nlohmann::json& doc);
std::string Dump(const Value& doc);

// Index of the field that `key` fills: an exact match first, then one without regard to case.
int MatchKey(std::string_view key, const std::string_view* keys, int count);

std::string JsonTypeName(const Value& v);
absl::Status TypeError(const Value& v, std::string_view field, std::string_view want);

// ---- Decoding ----

template <class T>
absl::Status DecodeValue(const Value& v, T* out, std::string_view field);

namespace internal {

template <class T>
struct IsVector : std::false_type {};
template <class U>
struct IsVector<std::vector<U>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class U>
struct IsStringMap<std::map<std::string, U>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class U>
struct IsOptional<std::optional<U>> : std::true_type {};

template <class T>
constexpr std::string_view IntegerTypeName() {
  if constexpr (std::is_unsigned_v<T>)
    return sizeof(T) == 8 ? "uint64" : sizeof(T) == 4 ? "uint32" : "uint";
  else
    return sizeof(T) == 8 ? "int64" : sizeof(T) == 4 ? "int32" : "int";
}

template <class T>
absl::Status DecodeInteger(const Value& v, T* out, std::string_view field) {
  constexpr std::string_view kType = IntegerTypeName<T>();
  if (!v.is_number_integer()) return TypeError(v, field, kType);
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return TypeError(v, field, kType);
    *out = static_cast<T>(u);
    return absl::OkStatus();
  }
  const auto i = v.get<int64_t>();
  bool fits;
  if constexpr (std::is_unsigned_v<T>)
    fits = i >= 0 && static_cast<uint64_t>(i) <= std::numeric_limits<T>::max();
  else
    fits = i >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
           i <= static_cast<int64_t>(std::numeric_limits<T>::max());
  if (!fits) return TypeError(v, field, kType);
  *out = static_cast<T>(i);
  return absl::OkStatus();
}

template <class T>
absl::Status DecodeRecord(const Value& v, T* out, std::string_view field);

}  // namespace internal

template <class T>
absl::Status DecodeValue(const Value& v, T* out, std::string_view field) {
  if (v.is_null()) return absl::OkStatus();  // null leaves the default
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return TypeError(v, field, "string");
    *out = v.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return TypeError(v, field, "bool");
    *out = v.get<bool>();
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) return TypeError(v, field, sizeof(T) == 4 ? "float32" : "float64");
    *out = v.get<T>();
  } else if constexpr (std::is_integral_v<T>) {
    return internal::DecodeInteger(v, out, field);
  } else if constexpr (internal::IsOptional<T>::value) {
    typename T::value_type inner{};
    if (auto s = DecodeValue(v, &inner, field); !s.ok()) return s;
    *out = std::move(inner);
  } else if constexpr (internal::IsVector<T>::value) {
    if (!v.is_array()) return TypeError(v, field, "array");
    T items;
    items.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      const std::string item_field = std::string(field) + "[" + std::to_string(i) + "]";
      if constexpr (Record<typename T::value_type>) {
        if (v[i].is_null()) return absl::InvalidArgumentError("json: null element at " + item_field);
      }
      typename T::value_type item{};
      if (auto s = DecodeValue(v[i], &item, item_field); !s.ok()) return s;
      items.push_back(std::move(item));
    }
    *out = std::move(items);
  } else if constexpr (internal::IsStringMap<T>::value) {
    if (!v.is_object()) return TypeError(v, field, "object");
    T items;
    for (const auto& [key, item_value] : v.items()) {
      typename T::mapped_type item{};
      if (auto s = DecodeValue(item_value, &item, std::string(field) + "." + key); !s.ok()) return s;
      items[key] = std::move(item);
    }
    *out = std::move(items);
  } else if constexpr (Record<T>) {
    return internal::DecodeRecord(v, out, field);
  } else if constexpr (std::is_same_v<T, Value>) {
    *out = v;
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
  return absl::OkStatus();
}

namespace internal {

template <class T>
absl::Status DecodeRecord(const Value& v, T* out, std::string_view field) {
  if (!v.is_object()) return TypeError(v, field.empty() ? Fields<T>::kName : field, "object");
  constexpr auto& list = Fields<T>::kList;
  constexpr int kCount = static_cast<int>(std::tuple_size_v<std::remove_cvref_t<decltype(list)>>);
  const auto keys = std::apply([](const auto&... f) { return std::array<std::string_view, kCount>{f.key...}; }, list);
  for (const auto& entry : v.items()) {
    const std::string& key = entry.key();
    const Value& item = entry.value();  // a plain reference: lambdas cannot capture structured bindings in clang 14
    const int index = MatchKey(key, keys.data(), kCount);
    if (index < 0) continue;
    absl::Status status;
    int i = 0;
    std::apply(
        [&](const auto&... f) {
          ((i++ == index ? (void)(status = DecodeValue(item, &(out->*f.member),
                                                       field.empty() ? std::string(f.key)
                                                                     : std::string(field) + "." + std::string(f.key)))
                         : (void)0),
           ...);
        },
        list);
    if (!status.ok()) return status;
  }
  return absl::OkStatus();
}

}  // namespace internal

// Decodes a parsed document into a record (or any supported type).
template <class T>
absl::Status Decode(const Value& doc, T* out) {
  return DecodeValue(doc, out, "");
}

// Parses and decodes a text in one step.
template <class T>
absl::Status DecodeText(std::string_view text, T* out) {
  auto doc = Parse(text);
  if (!doc.ok()) return doc.status();
  return Decode(*doc, out);
}

// ---- Encoding ----

template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || internal::IsVector<T>::value || internal::IsStringMap<T>::value) {
    return v.empty();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (internal::IsOptional<T>::value) {
    return !v.has_value();
  } else {
    return false;
  }
}

template <class T>
void EncodeValue(std::string& out, const T& v);

template <class T>
void EncodeRecord(std::string& out, const T& record) {
  out += '{';
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              const auto& member = record.*f.member;
              if ((f.flags & kOmitEmpty) && IsEmptyValue(member)) return;
              if (!first) out += ',';
              first = false;
              AppendString(out, f.key);
              out += ':';
              EncodeValue(out, member);
            }(),
            ...);
      },
      Fields<T>::kList);
  out += '}';
}

template <class T>
void EncodeValue(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    AppendString(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!AppendDouble(out, v)) out += "null";  // JSON has no NaN or infinity
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(v);
  } else if constexpr (internal::IsOptional<T>::value) {
    if (v)
      EncodeValue(out, *v);
    else
      out += "null";
  } else if constexpr (internal::IsVector<T>::value) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      EncodeValue(out, v[i]);
    }
    out += ']';
  } else if constexpr (internal::IsStringMap<T>::value) {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : v) {  // std::map iterates in ascending byte order
      if (!first) out += ',';
      first = false;
      AppendString(out, key);
      out += ':';
      EncodeValue(out, item);
    }
    out += '}';
  } else if constexpr (Record<T>) {
    EncodeRecord(out, v);
  } else if constexpr (std::is_same_v<T, Value> || std::is_same_v<T, nlohmann::json>) {
    out += Dump(v);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

// Encodes a record (or any supported type) as compact JSON text.
template <class T>
std::string Encode(const T& v) {
  std::string out;
  EncodeValue(out, v);
  return out;
}

}  // namespace agent::json
