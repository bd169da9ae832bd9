/*
 * Converts a model's details between JSON text and C++ records by means of constant tables, one
 * per record type, whose rows tie a member to its key and to the kind that reads and writes it.
 * Nested records name each other through RecordKind, so reading the details also reads the files,
 * their LFS facts and the safetensors summary. The record descriptions at the end connect the
 * tables to the JSON library, and the public functions are thin calls into it. Two local enum
 * kinds and a free-value kind cover what the library's own kinds do not.
 */
#include "huggingface/model_details.h"

#include <array>

#include "qiro/json/record.h"
#include "qiro/json/writer.h"

namespace qiro::app {
namespace {

using json::Result;
using json::TextReader;
using json::Writer;

// A free JSON value held as read.
struct FreeKind {
  using Type = json::Value;
  static std::string_view expected() { return "any value"; }
  // The string parameter goes unused, because the value is kept as the reader returns it, with no
  // conversion to text or number.
  static Result<Type> read_text(TextReader& r, std::string&) { return r.read_value(); }
  static Result<Type> read_value(const json::Value& v) { return v; }
  static void write(Writer& w, const Type& v) { w.value(v); }
  static void debug(std::string& out, const Type& v) { out += json::to_text(v); }
};
using MapKind = json::MapKind<FreeKind>;
using TextList = json::ListKind<json::TextKind>;

// "auto", "manual" or the boolean false; written back as a text in each case.
struct GatedKind {
  using Type = GatedMode;
  static std::string_view expected() { return "a string \"auto\", \"manual\", or boolean false"; }
  // Reading is stricter than writing: the boolean false is accepted but the text "false" is
  // refused as an invalid value. The boolean true has its own message, and a token of another kind
  // gets a type error that quotes expected().
  static json::Conv<Type> from_token(const json::Token& t) {
    if (t.kind == json::Kind::kString) {
      if (t.s == "auto") return GatedMode::kAuto;
      if (t.s == "manual") return GatedMode::kManual;
      return std::unexpected("invalid value");
    }
    if (t.kind == json::Kind::kBool) {
      if (!t.b) return GatedMode::kFalse;
      return std::unexpected("expected false");
    }
    return std::unexpected(json::invalid_type(json::describe(t), expected()));
  }
  static std::string_view text(Type v) {
    // Whatever is neither kAuto nor kManual is written as "false", so a new mode needs its own
    // branch here as well as in from_token.
    return v == GatedMode::kAuto ? "auto" : v == GatedMode::kManual ? "manual" : "false";
  }
  static void write(Writer& w, Type v) { w.string(text(v)); }
  static void debug(std::string& out, Type v) { out += text(v); }
};

// Only the exact texts "warm", "cold" and "frozen".
struct InferenceKind {
  using Type = InferenceState;
  // The order must match the numbering of InferenceState, since positions are cast to the enum and
  // back: "cold" is found at 1, becomes InferenceState 1 and is written from kNames[1].
  static constexpr std::array<std::string_view, 3> kNames = {"warm", "cold", "frozen"};
  static std::string_view expected() { return "enum InferenceState"; }
  static json::Conv<Type> from_token(const json::Token& t) {
    if (t.kind != json::Kind::kString) return std::unexpected(json::invalid_type(json::describe(t), expected()));
    for (size_t i = 0; i < kNames.size(); ++i) {
      // The comparison is exact, so "Warm" falls through to the unknown-variant error, which
      // receives the list of names.
      if (t.s == kNames[i]) return static_cast<InferenceState>(i);
    }
    return std::unexpected(json::unknown_variant(t.s, kNames));
  }
  // The value indexes the array unchecked, so it must be one of the three states.
  static void write(Writer& w, Type v) { w.string(kNames[static_cast<size_t>(v)]); }
  static void debug(std::string& out, Type v) { out += kNames[static_cast<size_t>(v)]; }
};

using json::aliased;
using namespace json::record_terms;

using L = HubFileLfsFacts;
// aliased() pairs the snake_case key with its camelCase spelling, here and in the tables below.
// Each array states its row count, which must be raised when a row is added, or the initializer no
// longer compiles.
constexpr std::array<json::FieldDesc<L>, 3> kLfsFields{
    field<&L::size, json::I64Kind>("size", kReq),
    field<&L::sha256, json::TextKind>("sha256", kReq),
    aliased(field<&L::pointer_size, json::I64Kind>("pointer_size", kReq), "pointerSize"),
};

using F = HubRepoFile;
// Only the file name carries kReq. The kReq marks inside the LFS table concern the members of an
// lfs object, not the presence of that object.
constexpr std::array<json::FieldDesc<F>, 4> kRepoFileFields{
    field<&F::rfilename, json::TextKind>("rfilename", kReq),
    field<&F::size, json::I64Kind>("size"),
    aliased(field<&F::blob_id, json::TextKind>("blob_id"), "blobId"),
    field<&F::lfs, json::RecordKind<L>>("lfs"),
};

using S = HubSafetensorsSummary;
// The parameters are a map of free values, so neither their keys nor their number types are fixed
// here; total is a 64-bit integer with kReq.
constexpr std::array<json::FieldDesc<S>, 2> kSafetensorsFields{
    field<&S::parameters, MapKind>("parameters"),
    field<&S::total, json::I64Kind>("total", kReq),
};

// The card and the transformers facts keep no members: an object of any
// members, or an empty array, reads as present.
constexpr std::array<json::FieldDesc<HubModelCard>, 0> kNoFields{};
// A second empty table is needed because the row type is tied to its record type, so the two
// records cannot share one.
constexpr std::array<json::FieldDesc<HubTransformersFacts>, 0> kNoFactsFields{};

using D = HubModelDetails;
// Of the 28 rows only "id" carries kReq. Row order matters beyond this table, because
// hub_model_details_field hands out positions: inserting a row shifts the number of each row after
// it. The counters are 32-bit here, while the file sizes above are 64-bit.
constexpr std::array<json::FieldDesc<D>, 28> kDetailsFields{
    field<&D::_id, json::TextKind>("_id"),
    aliased(field<&D::model_id, json::TextKind>("model_id"), "modelId"),
    field<&D::id, json::TextKind>("id", kReq),
    field<&D::author, json::TextKind>("author"),
    field<&D::sha, json::TextKind>("sha"),
    aliased(field<&D::created_at, json::TextKind>("created_at"), "createdAt"),
    aliased(field<&D::last_modified, json::TextKind>("last_modified"), "lastModified"),
    field<&D::private_, json::BoolKind>("private"),
    field<&D::disabled, json::BoolKind>("disabled"),
    field<&D::downloads, json::I32Kind>("downloads"),
    aliased(field<&D::downloads_all_time, json::I32Kind>("downloads_all_time"), "downloadsAllTime"),
    field<&D::gated, GatedKind>("gated"),
    field<&D::gguf, MapKind>("gguf"),
    field<&D::inference, InferenceKind>("inference"),
    field<&D::likes, json::I32Kind>("likes"),
    field<&D::library_name, json::TextKind>("library_name"),
    field<&D::tags, TextList>("tags"),
    field<&D::pipeline_tag, json::TextKind>("pipeline_tag"),
    field<&D::mask_token, json::TextKind>("mask_token"),
    aliased(field<&D::card_data, json::RecordKind<HubModelCard>>("card_data"), "cardData"),
    aliased(field<&D::widget_data, FreeKind>("widget_data"), "widgetData"),
    aliased(field<&D::model_index, MapKind>("model_index"), "model-index"),
    field<&D::config, MapKind>("config"),
    aliased(field<&D::transformers_info, json::RecordKind<HubTransformersFacts>>("transformers_info"),
         "transformersInfo"),
    aliased(field<&D::trending_score, json::I32Kind>("trending_score"), "trendingScore"),
    field<&D::siblings, json::ListKind<json::RecordKind<F>>>("siblings"),
    field<&D::spaces, TextList>("spaces"),
    field<&D::safetensors, json::RecordKind<S>>("safetensors"),
};

}  // namespace

std::optional<size_t> hub_model_details_field(std::string_view key) {
  const auto& d = json::RecordInfo<HubModelDetails>::desc();
  size_t i = json::field_index(d, key);
  // field_index answers the number of fields for an unknown key; that becomes nullopt, so callers
  // never get a position past the end. The third row, "id", has position 2.
  if (i == d.fields.size()) return std::nullopt;
  return i;
}

json::Result<HubModelDetails> read_hub_model_details(std::string_view text) {
  return json::record_from_text<HubModelDetails>(text);
}

// Reads one record from a reader the caller already holds, unlike the function above, which starts
// from a whole text. The caller also lends the scratch string, so one buffer can serve several
// calls.
json::Result<HubRepoFile> read_hub_repo_file(json::TextReader& r, std::string& scratch) {
  return json::read_record<HubRepoFile>(r, scratch);
}

// Uses the same table as reading, so a gated value read from the boolean false comes out as the
// text "false".
std::string write_hub_model_details(const HubModelDetails& d) { return json::record_to_json(d); }

}  // namespace qiro::app

namespace qiro::json {
// These lines stand in qiro::json and after the tables they name. A new record type needs its own
// line here before RecordKind or the record functions can use it.
QIRO_JSON_RECORD_DESC(app::HubFileLfsFacts, "HubFileLfsFacts", app::kLfsFields)
QIRO_JSON_RECORD_DESC(app::HubRepoFile, "HubRepoFile", app::kRepoFileFields)
QIRO_JSON_RECORD_DESC(app::HubSafetensorsSummary, "HubSafetensorsSummary", app::kSafetensorsFields)
QIRO_JSON_RECORD_DESC(app::HubModelCard, "HubModelCard", app::kNoFields)
QIRO_JSON_RECORD_DESC(app::HubTransformersFacts, "HubTransformersFacts", app::kNoFactsFields)
QIRO_JSON_RECORD_DESC(app::HubModelDetails, "HubModelDetails", app::kDetailsFields)
}  // namespace qiro::json
