#include "metric/sample_json.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace agent {
namespace {

using json::Value;
using Type = Value::value_t;

// One JSON value as the decoders need it: scalars in full, containers by type only
// (no sample field takes a container, so their content never matters).
struct Scalar {
  Type type = Type::null;
  bool boolean = false;
  int64_t integer = 0;
  uint64_t unsigned_integer = 0;
  double number = 0;
  std::string text;

  // The value as a tree node, for the error text (containers come out empty).
  Value AsValue() const {
    switch (type) {
      case Type::boolean:
        return Value(boolean);
      case Type::number_integer:
        return Value(integer);
      case Type::number_unsigned:
        return Value(unsigned_integer);
      case Type::number_float:
        return Value(number);
      case Type::string:
        return Value(text);
      case Type::array:
        return Value::array();
      case Type::object:
        return Value::object();
      default:
        return Value();
    }
  }
};

Scalar OfType(Type type) {
  Scalar s;
  s.type = type;
  return s;
}

bool Store(Scalar& v, std::string* out, std::string_view* want) {
  *want = "string";
  if (v.type != Type::string) return false;
  *out = std::move(v.text);
  return true;
}

bool Store(Scalar& v, double* out, std::string_view* want) {
  *want = "float64";
  switch (v.type) {
    case Type::number_integer:
      *out = static_cast<double>(v.integer);
      return true;
    case Type::number_unsigned:
      *out = static_cast<double>(v.unsigned_integer);
      return true;
    case Type::number_float:
      *out = v.number;
      return true;
    default:
      return false;
  }
}

bool Store(Scalar& v, int64_t* out, std::string_view* want) {
  *want = "int64";
  if (v.type == Type::number_integer) {
    *out = v.integer;
    return true;
  }
  if (v.type != Type::number_unsigned ||
      v.unsigned_integer > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return false;
  *out = static_cast<int64_t>(v.unsigned_integer);
  return true;
}

// The samples of a batch arrive decoded (see BatchEntry); any other value misfits.
bool Store(Scalar&, std::vector<MetricValue>*, std::string_view* want) {
  *want = "array";
  return false;
}

template <class T>
constexpr auto kKeys = std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
                                  json::Fields<T>::kList);

template <class T>
int FieldIndex(std::string_view key) {
  return json::MatchKey(key, kKeys<T>.data(), static_cast<int>(kKeys<T>.size()));
}

// Stores `v` in field `index` of `out`; false (with the wanted type) when it does not fit.
template <class T>
bool StoreField(int index, Scalar& v, T* out, std::string_view* want) {
  bool fits = false;
  int i = 0;
  std::apply(
      [&](const auto&... f) { ((i++ == index ? (void)(fits = Store(v, &(out->*f.member), want)) : (void)0), ...); },
      json::Fields<T>::kList);
  return fits;
}

std::string Path(std::string_view prefix, std::string_view key) {
  return prefix.empty() ? std::string(key) : std::string(prefix) + "." + std::string(key);
}

std::string ElementPath(std::string_view prefix, size_t index) {
  return std::string(prefix) + "[" + std::to_string(index) + "]";
}

// A key of an object with the value it holds: a key that repeats exactly keeps
// its first place and takes the later value.
struct Entry {
  std::string key;
  int field = -1;
  Scalar value;
};

// A field of a batch; "MetricValues" holds its decoded samples and their outcome.
struct BatchEntry : Entry {
  std::vector<MetricValue> samples;
  absl::Status samples_status;
};

template <class E>
E& EntryFor(std::vector<E>& entries, const std::string& key, int field) {
  for (auto& entry : entries)
    if (entry.key == key) return entry;
  E& added = entries.emplace_back();
  added.key = key;
  added.field = field;
  return added;
}

// Applies the fields of one object in order; on a misfit, the error and its entry.
template <class T>
absl::Status ApplyEntries(std::vector<Entry>& entries, T* out, std::string_view prefix, const Entry** misfit) {
  for (Entry& entry : entries) {
    if (entry.value.type == Type::null) continue;  // null leaves the default
    std::string_view want;
    if (StoreField(entry.field, entry.value, out, &want)) continue;
    *misfit = &entry;
    return json::TypeError(entry.value.AsValue(), Path(prefix, kKeys<T>[entry.field]), want);
  }
  return absl::OkStatus();
}

std::string ParseErrorText(const nlohmann::detail::exception& e) {
  std::string message = e.what();
  if (const auto end = message.find("] "); message.rfind("[json.exception", 0) == 0 && end != std::string::npos)
    message.erase(0, end + 2);
  return message;
}

enum class Root { kSample, kSampleArray, kBatch };

// Receives the parser's events and builds the samples as they complete. A misfit
// is kept while the parse goes on, as a syntax error later in the text wins.
template <class Sample>
class SampleSax final : public nlohmann::json_sax<Value> {
 public:
  // `stop_at_misfit`: the parse ends at the first misfit, leaving the rest of the
  // text unread (and any syntax error in it unseen).
  SampleSax(Root root, bool stop_at_misfit) : root_(root), stop_at_misfit_(stop_at_misfit) {}

  bool null() override { return OnScalar(Scalar{}); }
  bool boolean(bool v) override {
    Scalar s = OfType(Type::boolean);
    s.boolean = v;
    return OnScalar(std::move(s));
  }
  bool number_integer(number_integer_t v) override {
    Scalar s = OfType(Type::number_integer);
    s.integer = v;
    return OnScalar(std::move(s));
  }
  bool number_unsigned(number_unsigned_t v) override {
    Scalar s = OfType(Type::number_unsigned);
    s.unsigned_integer = v;
    return OnScalar(std::move(s));
  }
  bool number_float(number_float_t v, const string_t&) override {
    Scalar s = OfType(Type::number_float);
    s.number = v;
    return OnScalar(std::move(s));
  }
  bool string(string_t& v) override {
    Scalar s = OfType(Type::string);
    s.text = std::move(v);
    return OnScalar(std::move(s));
  }
  bool binary(binary_t&) override { return true; }  // text JSON has none
  bool start_object(std::size_t) override { return Open(Type::object); }
  bool start_array(std::size_t) override { return Open(Type::array); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }
  bool key(string_t& key) override;
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    syntax_error_ = absl::InvalidArgumentError(ParseErrorText(e));
    return false;
  }

  // The outcome once the parse is over.
  absl::Status Result() const { return syntax_error_.ok() ? misfit_ : syntax_error_; }
  bool WellFormed() const { return syntax_error_.ok(); }
  bool FirstMismatchIsTextValue() const { return syntax_error_.ok() && text_value_misfit_; }

  Sample sample;
  std::vector<Sample> samples;
  MetricBatch batch;

 private:
  enum class Frame { kSampleObject, kArray, kBatchObject };

  bool OnScalar(Scalar v);
  bool Open(Type type);
  bool Close();
  void AtRoot(Scalar v);
  void AtElement(Scalar v);
  void AtBatchField(Scalar v);
  void SampleDone();
  void ArrayDone();
  void BatchDone();
  bool Continue() const { return !stop_at_misfit_ || misfit_.ok(); }
  void Fail(absl::Status status) {
    if (misfit_.ok()) misfit_ = std::move(status);
  }

  const Root root_;
  const bool stop_at_misfit_;
  std::vector<Frame> frames_;
  int skip_depth_ = 0;  // inside a container whose content does not matter

  // The object of the sample being read.
  std::vector<Entry> entries_;
  Entry* pending_entry_ = nullptr;  // null for a key that fills no field

  // The array being read, at the root or as the samples of a batch.
  std::string_view array_prefix_;
  std::vector<Sample> items_;
  absl::Status items_status_;

  std::vector<BatchEntry> batch_entries_;
  BatchEntry* pending_batch_entry_ = nullptr;

  absl::Status syntax_error_;
  absl::Status misfit_;
  bool text_value_misfit_ = false;
};

template <class Sample>
bool SampleSax<Sample>::key(string_t& key) {
  if (skip_depth_ > 0) return true;
  if (frames_.back() == Frame::kSampleObject) {
    const int field = FieldIndex<Sample>(key);
    pending_entry_ = field < 0 ? nullptr : &EntryFor(entries_, key, field);
  } else {
    const int field = FieldIndex<MetricBatch>(key);
    pending_batch_entry_ = field < 0 ? nullptr : &EntryFor(batch_entries_, key, field);
  }
  return true;
}

template <class Sample>
bool SampleSax<Sample>::OnScalar(Scalar v) {
  if (skip_depth_ > 0) return true;
  if (frames_.empty()) {
    AtRoot(std::move(v));
  } else if (frames_.back() == Frame::kArray) {
    AtElement(std::move(v));
  } else if (frames_.back() == Frame::kSampleObject) {
    if (pending_entry_) pending_entry_->value = std::move(v);
  } else {
    AtBatchField(std::move(v));
  }
  return Continue();
}

template <class Sample>
bool SampleSax<Sample>::Open(Type type) {
  if (skip_depth_ > 0) {
    ++skip_depth_;
    return true;
  }
  const auto enter = [&](Frame frame) {
    frames_.push_back(frame);
    return true;
  };
  const bool object = type == Type::object;
  if (frames_.empty()) {
    if (root_ == Root::kSampleArray && !object) return enter(Frame::kArray);
    if (root_ == Root::kSample && object) {
      entries_.clear();
      return enter(Frame::kSampleObject);
    }
    if (root_ == Root::kBatch && object) return enter(Frame::kBatchObject);
  } else if (frames_.back() == Frame::kArray && object && items_status_.ok()) {
    entries_.clear();
    return enter(Frame::kSampleObject);
  } else if (frames_.back() == Frame::kBatchObject && !object && pending_batch_entry_ &&
             kKeys<MetricBatch>[pending_batch_entry_->field] == "MetricValues") {
    array_prefix_ = "MetricValues";
    items_.clear();
    items_status_ = absl::OkStatus();
    return enter(Frame::kArray);
  }
  // Any other container misfits where a field or sample is wanted, or is ignored.
  OnScalar(OfType(type));
  skip_depth_ = 1;
  return Continue();
}

template <class Sample>
bool SampleSax<Sample>::Close() {
  if (skip_depth_ > 0) {
    --skip_depth_;
    return true;
  }
  const Frame frame = frames_.back();
  frames_.pop_back();
  if (frame == Frame::kSampleObject)
    SampleDone();
  else if (frame == Frame::kArray)
    ArrayDone();
  else
    BatchDone();
  return Continue();
}

template <class Sample>
void SampleSax<Sample>::AtRoot(Scalar v) {
  if (v.type == Type::null) return;  // null leaves everything empty
  if (root_ == Root::kSampleArray) return Fail(json::TypeError(v.AsValue(), "", "array"));
  const std::string_view name = root_ == Root::kBatch ? json::Fields<MetricBatch>::kName : json::Fields<Sample>::kName;
  Fail(json::TypeError(v.AsValue(), name, "object"));
}

template <class Sample>
void SampleSax<Sample>::AtElement(Scalar v) {
  if (!items_status_.ok()) return;  // the array has failed; only the syntax matters now
  if (v.type == Type::null) {
    items_.emplace_back();
    return;
  }
  items_status_ = json::TypeError(v.AsValue(), ElementPath(array_prefix_, items_.size()), "object");
  items_ = {};
  if (stop_at_misfit_) Fail(items_status_);
}

template <class Sample>
void SampleSax<Sample>::AtBatchField(Scalar v) {
  if (!pending_batch_entry_) return;
  pending_batch_entry_->value = std::move(v);
  pending_batch_entry_->samples = {};
}

template <class Sample>
void SampleSax<Sample>::SampleDone() {
  Sample done;
  const Entry* misfit = nullptr;
  const bool in_array = !frames_.empty();
  absl::Status status =
      ApplyEntries(entries_, &done, in_array ? ElementPath(array_prefix_, items_.size()) : "", &misfit);
  if (!in_array) {
    sample = std::move(done);
    return Fail(std::move(status));
  }
  if (status.ok()) {
    items_.push_back(std::move(done));
    return;
  }
  items_status_ = std::move(status);
  items_ = {};
  text_value_misfit_ = misfit->value.type == Type::string && kKeys<Sample>[misfit->field] == "Value";
  if (stop_at_misfit_) Fail(items_status_);
}

template <class Sample>
void SampleSax<Sample>::ArrayDone() {
  if (frames_.empty()) {
    samples = std::move(items_);
    return Fail(std::move(items_status_));
  }
  if constexpr (std::is_same_v<Sample, MetricValue>) {
    pending_batch_entry_->value = OfType(Type::array);
    pending_batch_entry_->samples = std::move(items_);
    pending_batch_entry_->samples_status = std::move(items_status_);
    items_ = {};
  }
}

template <class Sample>
void SampleSax<Sample>::BatchDone() {
  for (BatchEntry& entry : batch_entries_) {
    if (entry.value.type == Type::array && kKeys<MetricBatch>[entry.field] == "MetricValues") {
      if (!entry.samples_status.ok()) return Fail(entry.samples_status);
      batch.metric_values = std::move(entry.samples);
      continue;
    }
    if (entry.value.type == Type::null) continue;
    std::string_view want;
    if (!StoreField(entry.field, entry.value, &batch, &want))
      return Fail(json::TypeError(entry.value.AsValue(), kKeys<MetricBatch>[entry.field], want));
  }
}

// ---- Plain records: resend lines as the store writes them, plain push bodies ----

// How the keys of a plain record name its fields: exactly (the store's own
// lines), or as every decoder matches them (exactly, else regardless of case).
enum class KeyMatch { kExact, kFolded };

// Reads records in the form json::Encode writes them: objects whose keys name
// fields, each at most once, holding null, strings of printable ASCII without
// escapes, or numbers that fit their field, with white space around the tokens.
// It gives up at anything else (a byte-order mark, an escape or another byte in
// a string, an unknown or repeated key, a key in another case where keys must be
// exact, a misfit, bad syntax, anything after the value), and the event decoder
// reads the text instead; what it does accept decodes exactly as through a tree,
// numbers included.
template <class T>
class PlainRecordReader {
 public:
  PlainRecordReader(std::string_view text, KeyMatch keys)
      : at_(text.data()), end_(text.data() + text.size()), keys_(keys) {}

  // One object.
  bool Read(T* out) {
    SkipSpace();
    if (!Object(out)) return false;
    SkipSpace();
    return at_ == end_;
  }

  // An array of objects and nulls; a null reads as an empty record.
  bool ReadArray(std::vector<T>* out) {
    SkipSpace();
    if (!Take('[')) return false;
    SkipSpace();
    if (!Take(']')) {
      do {
        SkipSpace();
        T& record = out->emplace_back();
        if (!Null() && !Object(&record)) return false;
        SkipSpace();
      } while (Take(','));
      if (!Take(']')) return false;
    }
    SkipSpace();
    return at_ == end_;
  }

 private:
  bool Object(T* out) {
    if (!Take('{')) return false;
    SkipSpace();
    return Take('}') || (Members(out) && Take('}'));
  }

  bool Members(T* out) {
    uint32_t seen = 0;
    do {
      SkipSpace();
      std::string_view key;
      if (!String(&key)) return false;
      SkipSpace();
      if (!Take(':')) return false;
      SkipSpace();
      const int field = FieldOf(key);
      if (field < 0 || (seen >> field & 1) != 0 || !FillField(field, out)) return false;
      seen |= 1u << field;
      SkipSpace();
    } while (Take(','));
    return true;
  }

  int FieldOf(std::string_view key) const {
    if (keys_ == KeyMatch::kFolded) return FieldIndex<T>(key);
    for (size_t i = 0; i < kKeys<T>.size(); ++i)
      if (kKeys<T>[i] == key) return static_cast<int>(i);
    return -1;
  }

  bool FillField(int index, T* out) {
    bool filled = false;
    int i = 0;
    std::apply([&](const auto&... f) { ((i++ == index ? (void)(filled = Fill(&(out->*f.member))) : (void)0), ...); },
               json::Fields<T>::kList);
    return filled;
  }

  // null leaves the default, as in every decoder.
  bool Fill(std::string* out) {
    std::string_view text;
    if (Null()) return true;
    if (!String(&text)) return false;
    out->assign(text);
    return true;
  }

  // An integer token converts as the parser's integer would, anything else as its float.
  bool Fill(double* out) {
    if (Null()) return true;
    std::string_view token;
    bool integral = false;
    if (!Number(&token, &integral)) return false;
    if (!integral) return Convert(token, out);
    if (token[0] == '-') return ConvertInteger<int64_t>(token, out);
    return ConvertInteger<uint64_t>(token, out);
  }

  bool Fill(int64_t* out) {
    if (Null()) return true;
    std::string_view token;
    bool integral = false;
    return Number(&token, &integral) && integral && Convert(token, out);
  }

  // No other field type is read here.
  template <class U>
  bool Fill(U*) {
    return false;
  }

  template <class Whole>
  static bool ConvertInteger(std::string_view token, double* out) {
    Whole whole = 0;
    if (!Convert(token, &whole)) return false;
    *out = static_cast<double>(whole);
    return true;
  }

  // The whole token, in range.
  template <class U>
  static bool Convert(std::string_view token, U* out) {
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), *out);
    return ec == std::errc() && end == token.data() + token.size();
  }

  // A number in JSON's grammar; `integral` when it has no fraction and no exponent.
  bool Number(std::string_view* token, bool* integral) {
    const char* start = at_;
    Take('-');
    if (!Take('0') && !Digits()) return false;
    *integral = true;
    if (Take('.')) {
      *integral = false;
      if (!Digits()) return false;
    }
    if (Take('e') || Take('E')) {
      *integral = false;
      if (!Take('+')) Take('-');
      if (!Digits()) return false;
    }
    *token = std::string_view(start, static_cast<size_t>(at_ - start));
    return true;
  }

  // One digit or more.
  bool Digits() {
    const char* start = at_;
    while (at_ != end_ && *at_ >= '0' && *at_ <= '9') ++at_;
    return at_ != start;
  }

  bool String(std::string_view* text) {
    if (!Take('"')) return false;
    const char* start = at_;
    while (at_ != end_ && Plain(*at_)) ++at_;
    *text = std::string_view(start, static_cast<size_t>(at_ - start));
    return Take('"');  // not at an escape, a control or non-ASCII byte, or the end
  }

  static bool Plain(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
  }

  bool Null() {
    constexpr std::string_view kNull = "null";
    if (static_cast<size_t>(end_ - at_) < kNull.size() || std::string_view(at_, kNull.size()) != kNull) return false;
    at_ += kNull.size();
    return true;
  }

  bool Take(char c) {
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }

  // JSON's white space.
  void SkipSpace() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) ++at_;
  }

  const char* at_;
  const char* const end_;
  const KeyMatch keys_;
};

// `well_formed` (optional): false when the text is refused as JSON.
template <class Sample>
absl::Status Run(SampleSax<Sample>& sax, std::string_view text, bool strict, bool* well_formed = nullptr) {
  if (well_formed) *well_formed = false;
  // Nesting is bounded first, as for every JSON entry point.
  if (absl::Status depth = json::CheckDepth(text); !depth.ok()) return depth;
  Value::sax_parse(text.begin(), text.end(), &sax, Value::input_format_t::json, strict);
  if (well_formed) *well_formed = sax.WellFormed();
  return sax.Result();
}

}  // namespace

absl::Status DecodeSampleArray(std::string_view body, std::vector<MetricValue>* out,
                               bool* first_mismatch_is_text_value) {
  // Most pushes hold plain samples only: those never need the event decoder.
  if (std::vector<MetricValue> plain; PlainRecordReader<MetricValue>(body, KeyMatch::kFolded).ReadArray(&plain)) {
    *first_mismatch_is_text_value = false;
    *out = std::move(plain);
    return absl::OkStatus();
  }
  // Whatever the misfit, the body is no list of numeric samples; if it is a text
  // value, the text decoding that follows reads the whole body.
  SampleSax<MetricValue> sax(Root::kSampleArray, /*stop_at_misfit=*/true);
  absl::Status status = Run(sax, body, /*strict=*/false);
  *first_mismatch_is_text_value = !status.ok() && sax.FirstMismatchIsTextValue();
  if (status.ok()) *out = std::move(sax.samples);
  return status;
}

absl::Status DecodeSampleArray(std::string_view body, std::vector<StringMetricValue>* out, bool* well_formed) {
  if (std::vector<StringMetricValue> plain;
      PlainRecordReader<StringMetricValue>(body, KeyMatch::kFolded).ReadArray(&plain)) {
    if (well_formed) *well_formed = true;
    *out = std::move(plain);
    return absl::OkStatus();
  }
  SampleSax<StringMetricValue> sax(Root::kSampleArray, /*stop_at_misfit=*/false);
  absl::Status status = Run(sax, body, /*strict=*/false, well_formed);
  if (status.ok()) *out = std::move(sax.samples);
  return status;
}

absl::Status DecodeBatchFirstValue(std::string_view body, MetricBatch* out) {
  SampleSax<MetricValue> sax(Root::kBatch, /*stop_at_misfit=*/false);
  absl::Status status = Run(sax, body, /*strict=*/false);
  if (status.ok()) *out = std::move(sax.batch);
  return status;
}

absl::Status DecodeSampleText(std::string_view text, MetricValue* out) {
  // Resend lines come as the store wrote them: most never need the event decoder.
  if (MetricValue plain; PlainRecordReader<MetricValue>(text, KeyMatch::kExact).Read(&plain)) {
    *out = std::move(plain);
    return absl::OkStatus();
  }
  SampleSax<MetricValue> sax(Root::kSample, /*stop_at_misfit=*/false);
  absl::Status status = Run(sax, text, /*strict=*/true);
  if (status.ok()) *out = std::move(sax.sample);
  return status;
}

}  // namespace agent
