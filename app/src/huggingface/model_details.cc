#include "huggingface/model_details.h"

#include <array>
#include <bitset>
#include <span>

#include "qiro/json/record.h"
#include "qiro/json/writer.h"

namespace qiro::app {

namespace {

using json::JsonReadError;
using json::Result;
using json::TextReader;
using json::Writer;

// One field of a record read under any of its keys: `keys[0]` is the name
// written back, the others are the hub's spellings of it.
template <typename R>
struct AliasField {
  std::string_view name;
  std::array<std::string_view, 2> keys;
  bool required;
  Result<void> (*read)(R&, TextReader&, std::string&);
  // Resets an optional field to absent (null read); null for required ones.
  void (*clear)(R&);
  void (*write)(Writer&, const R&);
};

template <typename R>
struct AliasRecord {
  std::string_view name;  // "struct Name" in type errors
  std::span<const AliasField<R>> fields;
};

template <typename R>
std::optional<size_t> alias_index(const AliasRecord<R>& d, std::string_view key) {
  for (size_t i = 0; i < d.fields.size(); ++i) {
    for (auto k : d.fields[i].keys) {
      if (!k.empty() && k == key) return i;
    }
  }
  return std::nullopt;
}

template <typename R>
Result<void> read_field_value(const AliasField<R>& f, R& rec, TextReader& r, std::string& scratch) {
  if (f.clear != nullptr && r.peek() == 'n') {
    if (auto n = r.read_literal("null"); !n) return n;
    f.clear(rec);
    return {};
  }
  return f.read(rec, r, scratch);
}

template <typename R>
Result<R> read_alias_record(const AliasRecord<R>& d, TextReader& r, std::string& scratch) {
  R rec{};
  std::bitset<32> seen;
  int c = r.peek();
  if (c == '{') {
    r.bump();
    if (auto e = r.enter(); !e) return std::unexpected(e.error());
    if (r.peek() == '}') {
      r.bump();
    } else {
      for (;;) {
        auto key = r.read_key(scratch);
        if (!key) return std::unexpected(key.error());
        auto i = alias_index(d, *key);
        if (i && seen[*i]) {
          return std::unexpected(r.error("duplicate field `" + std::string(d.fields[*i].name) + "`"));
        }
        if (auto colon = r.read_colon(); !colon) return std::unexpected(colon.error());
        if (!i) {
          if (auto s = r.skip_value(); !s) return std::unexpected(s.error());
        } else {
          if (auto x = read_field_value(d.fields[*i], rec, r, scratch); !x) return std::unexpected(x.error());
          seen.set(*i);
        }
        auto more = r.next_in_object();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
      }
    }
    r.leave();
    for (size_t i = 0; i < d.fields.size(); ++i) {
      if (!seen[i] && d.fields[i].required) {
        return std::unexpected(r.error("missing field `" + std::string(d.fields[i].name) + "`"));
      }
    }
    return rec;
  }
  if (c == '[') {
    r.bump();
    if (auto e = r.enter(); !e) return std::unexpected(e.error());
    const size_t n = d.fields.size();
    bool ended = r.peek() == ']';
    if (ended) r.bump();
    for (size_t i = 0; i < n; ++i) {
      if (ended) {
        return std::unexpected(
            r.error(json::invalid_length(i, json::struct_with_elements(d.name.substr(7), n))));
      }
      if (auto x = read_field_value(d.fields[i], rec, r, scratch); !x) return std::unexpected(x.error());
      auto more = r.next_in_array();
      if (!more) return std::unexpected(more.error());
      ended = !*more;
      if (i + 1 == n && !ended) {
        return std::unexpected(r.error(json::invalid_length(n + 1, "fewer elements in array")));
      }
    }
    r.leave();
    return rec;
  }
  if (c < 0) return std::unexpected(r.error("EOF while parsing a value"));
  auto t = json::read_token(r, scratch);
  if (!t) return std::unexpected(t.error());
  return std::unexpected(r.error(json::invalid_type(json::describe(*t), d.name)));
}

template <typename R>
void write_alias_record(Writer& w, const AliasRecord<R>& d, const R& rec) {
  w.begin_object();
  for (const auto& f : d.fields) {
    w.key(f.name);
    f.write(w, rec);
  }
  w.end_object();
}

// A free JSON value held as read.
struct FreeKind {
  using Type = json::Value;
  static Result<Type> read_text(TextReader& r, std::string&) { return r.read_value(); }
  static Result<Type> read_value(const json::Value& v) { return v; }
  static void write(Writer& w, const Type& v) { w.value(v); }
  static void debug(std::string& out, const Type& v) { out += json::to_text(v); }
};
using MapKind = json::MapKind<FreeKind>;
using TextList = json::ListKind<json::TextKind>;

// Readers and writers of one member of type `Kind::Type` (or its optional).
template <auto Member, typename Kind>
struct Ops {
  template <typename R>
  static Result<void> read(R& rec, TextReader& r, std::string& scratch) {
    auto v = json::read_text_as<Kind>(r, scratch);
    if (!v) return std::unexpected(v.error());
    rec.*Member = std::move(*v);
    return {};
  }
  template <typename R>
  static void clear(R& rec) {
    (rec.*Member).reset();
  }
  template <typename R>
  static void write(Writer& w, const R& rec) {
    const auto& m = rec.*Member;
    if constexpr (json::IsOptional<std::remove_cvref_t<decltype(m)>>::value) {
      if (!m) {
        w.null();
      } else {
        Kind::write(w, *m);
      }
    } else {
      Kind::write(w, m);
    }
  }
};

template <typename R, auto Member, typename Kind>
constexpr AliasField<R> opt(std::string_view name, std::string_view alias = {}) {
  return {name, {name, alias}, false, &Ops<Member, Kind>::template read<R>, &Ops<Member, Kind>::template clear<R>,
          &Ops<Member, Kind>::template write<R>};
}

template <typename R, auto Member, typename Kind>
constexpr AliasField<R> req(std::string_view name, std::string_view alias = {}) {
  return {name, {name, alias}, true, &Ops<Member, Kind>::template read<R>, nullptr,
          &Ops<Member, Kind>::template write<R>};
}

// --- value kinds of the records ---------------------------------------------

struct GatedKind {
  using Type = GatedMode;
  static Result<Type> read_text(TextReader& r, std::string& scratch) {
    auto t = json::read_token(r, scratch);
    if (!t) return std::unexpected(t.error());
    if (t->kind == json::Kind::kString) {
      if (t->s == "auto") return GatedMode::kAuto;
      if (t->s == "manual") return GatedMode::kManual;
      return std::unexpected(r.error("invalid value"));
    }
    if (t->kind == json::Kind::kBool) {
      if (!t->b) return GatedMode::kFalse;
      return std::unexpected(r.error("expected false"));
    }
    return std::unexpected(
        r.error(json::invalid_type(json::describe(*t), "a string \"auto\", \"manual\", or boolean false")));
  }
  static void write(Writer& w, Type v) {
    w.string(v == GatedMode::kAuto ? "auto" : v == GatedMode::kManual ? "manual" : "false");
  }
};

struct InferenceKind {
  using Type = InferenceState;
  static constexpr std::array<std::string_view, 3> kNames = {"warm", "cold", "frozen"};
  static Result<Type> read_text(TextReader& r, std::string& scratch) {
    auto t = json::read_token(r, scratch);
    if (!t) return std::unexpected(t.error());
    if (t->kind != json::Kind::kString) {
      return std::unexpected(r.error(json::invalid_type(json::describe(*t), "enum InferenceState")));
    }
    for (size_t i = 0; i < kNames.size(); ++i) {
      if (t->s == kNames[i]) return static_cast<InferenceState>(i);
    }
    return std::unexpected(r.error(json::unknown_variant(t->s, kNames)));
  }
  static void write(Writer& w, Type v) { w.string(kNames[static_cast<size_t>(v)]); }
};

// An object of any members, or an empty array; nothing is kept.
template <typename T>
struct PresenceKind {
  using Type = T;
  static constexpr std::string_view kExpected = std::is_same_v<T, HubModelCard> ? "struct HubModelCard"
                                                                                  : "struct HubTransformersFacts";
  static Result<Type> read_text(TextReader& r, std::string& scratch) {
    int c = r.peek();
    if (c == '{') {
      // Read over the whole object with its members as unknown keys.
      auto skipped = r.skip_value();
      if (!skipped) return std::unexpected(skipped.error());
      return T{};
    }
    if (c == '[') {
      r.bump();
      if (r.peek() == ']') {
        r.bump();
        return T{};
      }
      return std::unexpected(r.error(json::invalid_length(1, "fewer elements in array")));
    }
    if (c < 0) return std::unexpected(r.error("EOF while parsing a value"));
    auto t = json::read_token(r, scratch);
    if (!t) return std::unexpected(t.error());
    return std::unexpected(r.error(json::invalid_type(json::describe(*t), kExpected)));
  }
  static void write(Writer& w, const Type&) {
    w.begin_object();
    w.end_object();
  }
};

const AliasField<HubFileLfsFacts> kLfsFields[] = {
    req<HubFileLfsFacts, &HubFileLfsFacts::size, json::I64Kind>("size"),
    req<HubFileLfsFacts, &HubFileLfsFacts::sha256, json::TextKind>("sha256"),
    req<HubFileLfsFacts, &HubFileLfsFacts::pointer_size, json::I64Kind>("pointer_size", "pointerSize"),
};
const AliasRecord<HubFileLfsFacts> kLfs{"struct HubFileLfsFacts", kLfsFields};

struct LfsKind {
  using Type = HubFileLfsFacts;
  static Result<Type> read_text(TextReader& r, std::string& s) { return read_alias_record(kLfs, r, s); }
  static void write(Writer& w, const Type& v) { write_alias_record(w, kLfs, v); }
};

const AliasField<HubRepoFile> kRepoFileFields[] = {
    req<HubRepoFile, &HubRepoFile::rfilename, json::TextKind>("rfilename"),
    opt<HubRepoFile, &HubRepoFile::size, json::I64Kind>("size"),
    opt<HubRepoFile, &HubRepoFile::blob_id, json::TextKind>("blob_id", "blobId"),
    opt<HubRepoFile, &HubRepoFile::lfs, LfsKind>("lfs"),
};
const AliasRecord<HubRepoFile> kRepoFile{"struct HubRepoFile", kRepoFileFields};

struct RepoFileKind {
  using Type = HubRepoFile;
  static Result<Type> read_text(TextReader& r, std::string& s) { return read_alias_record(kRepoFile, r, s); }
  static void write(Writer& w, const Type& v) { write_alias_record(w, kRepoFile, v); }
};

const AliasField<HubSafetensorsSummary> kSafetensorsFields[] = {
    opt<HubSafetensorsSummary, &HubSafetensorsSummary::parameters, MapKind>("parameters"),
    req<HubSafetensorsSummary, &HubSafetensorsSummary::total, json::I64Kind>("total"),
};
const AliasRecord<HubSafetensorsSummary> kSafetensors{"struct HubSafetensorsSummary", kSafetensorsFields};

struct SafetensorsKind {
  using Type = HubSafetensorsSummary;
  static Result<Type> read_text(TextReader& r, std::string& s) { return read_alias_record(kSafetensors, r, s); }
  static void write(Writer& w, const Type& v) { write_alias_record(w, kSafetensors, v); }
};

// json::ListKind needs `expected`, `read_value` and `debug`, which the
// records here do not have; lists of them are read with this one.
template <typename K>
struct SimpleList {
  using Type = std::vector<typename K::Type>;
  static Result<Type> read_text(TextReader& r, std::string& scratch) {
    Type out;
    auto done = json::read_text_elements(r, scratch, false, "a sequence", [&]() -> Result<void> {
      auto x = K::read_text(r, scratch);
      if (!x) return std::unexpected(x.error());
      out.push_back(std::move(*x));
      return {};
    });
    if (!done) return std::unexpected(done.error());
    return out;
  }
  static void write(Writer& w, const Type& v) {
    w.begin_array();
    for (const auto& e : v) K::write(w, e);
    w.end_array();
  }
};

using D = HubModelDetails;
const AliasField<D> kDetailsFields[] = {
    opt<D, &D::_id, json::TextKind>("_id"),
    opt<D, &D::model_id, json::TextKind>("model_id", "modelId"),
    req<D, &D::id, json::TextKind>("id"),
    opt<D, &D::author, json::TextKind>("author"),
    opt<D, &D::sha, json::TextKind>("sha"),
    opt<D, &D::created_at, json::TextKind>("created_at", "createdAt"),
    opt<D, &D::last_modified, json::TextKind>("last_modified", "lastModified"),
    opt<D, &D::private_, json::BoolKind>("private"),
    opt<D, &D::disabled, json::BoolKind>("disabled"),
    opt<D, &D::downloads, json::I32Kind>("downloads"),
    opt<D, &D::downloads_all_time, json::I32Kind>("downloads_all_time", "downloadsAllTime"),
    opt<D, &D::gated, GatedKind>("gated"),
    opt<D, &D::gguf, MapKind>("gguf"),
    opt<D, &D::inference, InferenceKind>("inference"),
    opt<D, &D::likes, json::I32Kind>("likes"),
    opt<D, &D::library_name, json::TextKind>("library_name"),
    opt<D, &D::tags, TextList>("tags"),
    opt<D, &D::pipeline_tag, json::TextKind>("pipeline_tag"),
    opt<D, &D::mask_token, json::TextKind>("mask_token"),
    opt<D, &D::card_data, PresenceKind<HubModelCard>>("card_data", "cardData"),
    opt<D, &D::widget_data, FreeKind>("widget_data", "widgetData"),
    opt<D, &D::model_index, MapKind>("model_index", "model-index"),
    opt<D, &D::config, MapKind>("config"),
    opt<D, &D::transformers_info, PresenceKind<HubTransformersFacts>>("transformers_info", "transformersInfo"),
    opt<D, &D::trending_score, json::I32Kind>("trending_score", "trendingScore"),
    opt<D, &D::siblings, SimpleList<RepoFileKind>>("siblings"),
    opt<D, &D::spaces, TextList>("spaces"),
    opt<D, &D::safetensors, SafetensorsKind>("safetensors"),
};
const AliasRecord<D> kDetails{"struct HubModelDetails", kDetailsFields};

}  // namespace

std::optional<size_t> hub_model_details_field(std::string_view key) { return alias_index(kDetails, key); }

json::Result<HubModelDetails> read_hub_model_details(std::string_view text) {
  TextReader r(text);
  std::string scratch;
  auto d = read_alias_record(kDetails, r, scratch);
  if (!d) return d;
  if (auto f = r.finish(); !f) return std::unexpected(f.error());
  return d;
}

json::Result<HubRepoFile> read_hub_repo_file(json::TextReader& r, std::string& scratch) {
  return read_alias_record(kRepoFile, r, scratch);
}

std::string write_hub_model_details(const HubModelDetails& d) {
  std::string out;
  Writer w(out);
  write_alias_record(w, kDetails, d);
  return out;
}

}  // namespace qiro::app
