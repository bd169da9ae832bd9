// The contract with the installed scripts: the script table, the sampler
// options, the request and the progress lines.
#include <algorithm>
#include <array>
#include <filesystem>

#include <fmt/format.h>

#include "qiro/core/integrations/diffusers/diffusers.h"
#include "qiro/core/web_render.h"
#include "qiro/json/reader.h"
#include "qiro/json/record.h"
#include "qiro/json/writer.h"

namespace qiro::diffusers {
namespace {

// Serves both a render that names no repo and one whose name has no row in the table, so the
// lookup cannot fail.
constexpr std::string_view kDefaultScript = "qwen-image-q4.py";

// The uploads of individuals are those the model catalogue offers; the one
// it does not offer (the FP8 FLUX.2) is the maker's copy.
constexpr std::array<ScriptRow, 33> kScripts = {{
    {"Qwen/Qwen-Image", "qwen-image.py"},
    {"Qwen/Qwen-Image-2.1", "qwen-image-2.1.py"},
    {"Disty0/Qwen_Image_2_1_sdnq_dynamic_8bit", "qwen-image-2.1-sdnq8.py"},
    {"Qwen/Qwen-Image-2512", "qwen-image-2512.py"},
    {"tovanel/Qwen-Image-2512-Q4", "qwen-image-2512-q4.py"},
    {"tovanel/Qwen-Image-Q4", "qwen-image-q4.py"},
    {"tovanel/Qwen-Image-Q8", "qwen-image-q4.py"},
    {"tovanel/qwen-image-layered-q4", "qwen-image-layered-q4.py"},
    {"Qwen/Qwen-Image-Edit-2509", "qwen-image-edit-2509.py"},
    {"Qwen/Qwen-Image-Edit-2511", "qwen-image-edit-2511.py"},
    {"tovanel/Qwen-Image-Edit-2509-Q4", "qwen-image-edit-2509-q4.py"},
    {"tovanel/Qwen-Image-Edit-2511-Q4", "qwen-image-edit-2511-q4.py"},
    {"tovanel/Qwen-Image-Edit-2509-Q8", "qwen-image-edit-q4.py"},
    {"Baidu/ERNIE-Image", "ernie-image.py"},
    {"Baidu/ERNIE-Image-Turbo", "ernie-image-turbo.py"},
    {"Tongyi-MAI/Z-Image", "z-image.py"},
    {"Tongyi-MAI/Z-Image-Turbo", "z-image-turbo.py"},
    {"drbaph/Z-Image-Turbo-BF16", "z-image-turbo-bf16.py"},
    {"HiDream-ai/HiDream-I1-Full", "hidream-i1-full.py"},
    {"tovanel/HiDream-I1-Full-Q4", "hidream-i1-full-q4.py"},
    {"OpenMOSS-Team/MOSS-Image-Base", "moss-image-base.py"},
    {"OpenMOSS-Team/MOSS-Image-SFT", "moss-image-sft.py"},
    {"black-forest-labs/FLUX.2-dev", "flux2-dev.py"},
    {"diffusers/FLUX.2-dev-bnb-4bit", "flux2-dev-q4.py"},
    {"diffusers/FLUX.2-dev-bnb-4bit-low-vr", "flux2-dev-q4-low-vr.py"},
    {"tovanel/flux2-dev-fp8-aotorch", "flux2-dev-q8.py"},
    {"black-forest-labs/FLUX.2-klein-9b-kv", "flux2-klein-9b-kv.py"},
    {"Disty0/FLUX.2-klein-9B-SDNQ-4bit-dynamic-svd-r32", "flux2-klein-9b-sdnq-4bit.py"},
    {"Wan-AI/Wan2.2-I2V-A14B-Diffusers", "wan2.2-i2v-14b.py"},
    {"QuantStack/Wan2.2-I2V-A14B-GGUF", "wan2.2-i2v-14b-gguf-8.py"},
    {"QuantStack/Wan2.2-I2V-A14B-GGUF-Q8", "wan2.2-i2v-14b-gguf-8.py"},
    {"QuantStack/Wan2.2-I2V-A14B-GGUF-Q8-LOWVRAM", "wan2.2-i2v-14b-gguf-8-lowvram.py"},
    {"ltxfan/LTX-2-bnb-4bit-transformer", "ltx2-bnb-4bit.py"},
}};

const char* tf(bool b) { return b ? "true" : "false"; }

// Prints an optional as Some(3) or None; the text goes into the debug forms below.
std::string opt_debug(const std::optional<uint64_t>& v) { return v ? fmt::format("Some({})", *v) : "None"; }
std::string opt_debug(const std::optional<double>& v) { return v ? fmt::format("Some({})", *v) : "None"; }
// Only the double quote and the backslash are escaped, so a"b prints as Some("a\"b"); a line break
// in the text goes through as it is.
std::string opt_debug(const std::optional<std::string>& v) {
  std::string out = "Some(\"";
  if (!v) return "None";
  for (char c : *v) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\")";
}

// The members of a progress line, each read at most once.
struct Fields {
  // Slot i belongs to kResponseKeys[i]. An empty slot means that the line did not have that
  // member.
  std::array<std::optional<json::Value>, 7> values;
};
// The order is part of the contract: response_from_fields picks its values by these positions, and
// a line in array form lists them in the same order. A new key needs a larger array in Fields and
// its own index below.
constexpr std::array<std::string_view, 7> kResponseKeys = {"step",       "steps",      "timestep", "status",
                                                           "preview_path", "final_path", "message"};

// Turns the collected values into typed members. One value of the wrong type rejects the whole
// line, while a missing or null one just leaves its member empty.
std::optional<PythonResponse> response_from_fields(const Fields& f) {
  PythonResponse r;
  auto present = [&](size_t i) -> const json::Value* {
    const auto& v = f.values[i];
    // A null counts as absent, which is how an array line leaves out a member.
    return v && !v->is_null() ? &*v : nullptr;
  };
  auto u64 = [&](size_t i, std::optional<uint64_t>& out) {
    const json::Value* v = present(i);
    if (!v) return true;
    auto n = v->as_number();
    // The step counters must be unsigned whole numbers; a step of -1 rejects the line.
    if (!n || n->kind != json::NumberKind::kUnsigned) return false;
    out = n->u;
    return true;
  };
  auto text = [&](size_t i, std::optional<std::string>& out) {
    const json::Value* v = present(i);
    if (!v) return true;
    auto s = v->as_string();
    if (!s) return false;
    out = std::string(*s);
    return true;
  };
  if (!u64(0, r.step) || !u64(1, r.steps)) return std::nullopt;
  if (const json::Value* v = present(2)) {
    // The timestep is read as a double, unlike the two counters before it.
    auto d = v->as_f64();
    if (!d) return std::nullopt;
    r.timestep = *d;
  }
  if (const json::Value* v = present(3)) {
    auto s = v->as_string();
    if (!s) return std::nullopt;
    auto status = core::network_render_status_variant_index(*s);
    // An unknown status name rejects the line instead of leaving the status empty, so a misspelt
    // status is not taken for a line without one.
    if (!status) return std::nullopt;
    r.status = *status;
  }
  if (!text(4, r.preview_path) || !text(5, r.final_path) || !text(6, r.message)) return std::nullopt;
  return r;
}

}  // namespace

// Compares the full name exactly, case included, and takes the first row that matches. The
// returned view points into static data, so it stays valid after the call.
std::string_view diffusers_script_for_repo(const std::optional<std::string>& reponame) {
  if (!reponame) return kDefaultScript;
  for (const auto& row : kScripts) {
    if (row.repo == *reponame) return row.script;
  }
  return kDefaultScript;
}

// Hands out a copy, so callers can sort or change the rows without touching the table the lookup
// uses.
std::vector<ScriptRow> diffusers_script_table() { return {kScripts.begin(), kScripts.end()}; }

// A missing or unknown scheduler keeps the default options. The names differ from one another, so
// at most one of the tests matches.
SamplerOptions sampler_options_from_scheduler(const std::optional<std::string>& scheduler) {
  SamplerOptions o;
  if (!scheduler) return o;
  const std::string& s = *scheduler;
  // The initialisers go by position: reordering the members of SamplerOptions would change the
  // meaning of these rows without a compile error. None of the names sets the second flag.
  if (s == "EULER_A") o = {true, false, false, false};
  if (s == "EULER_EXP") o = {false, false, true, false};
  if (s == "EULER_BETA") o = {false, false, false, true};
  if (s == "EULER_A_EXP") o = {true, false, true, false};
  if (s == "EULER_BETA_A") o = {true, false, false, true};
  if (s == "EULER_BETA_EXP") o = {false, false, true, true};
  if (s == "EULER_BETA_A_EXP") o = {true, false, true, true};
  return o;
}

std::string sampler_options_debug(const SamplerOptions& o) {
  // The doubled braces are fmt's way of writing a single literal brace.
  return fmt::format(
      "SamplerOptions {{ stochastic_sampling: {}, use_karras_sigmas: {}, use_exponential_sigmas: {}, "
      "use_beta_sigmas: {} }}",
      tf(o.stochastic_sampling), tf(o.use_karras_sigmas), tf(o.use_exponential_sigmas), tf(o.use_beta_sigmas));
}

// Builds the JSON text the script gets as its input: one object with the members "render" and
// "sampler_options". A record that cannot be converted to a render gives that conversion's error
// text.
std::expected<std::string, std::string> build_python_request(const RenderModelV3& record,
                                                             const SamplerOptions& options,
                                                             const std::string& data_root) {
  auto render = core::render_from_render_model(record);
  if (!render) return std::unexpected(render.error().to_string());
  if (render->loras) {
    const std::string loras = (std::filesystem::path(data_root) / "loras").string();
    for (auto& lora : *render->loras) {
      // LOCAL is a marker, not a repo: with a data root of /data it becomes /data/loras. Other
      // repos are passed on unchanged, and the record itself keeps LOCAL because only the
      // converted render is edited.
      if (lora.repo == "LOCAL") lora.repo = loras;
    }
  }
  std::string out;
  json::Writer w(out);
  w.begin_object();
  // The writer works in call order, so each key must be followed directly by its value and each
  // begin_object needs its end_object.
  w.key("render");
  core::render_write(w, *render);
  w.key("sampler_options");
  w.begin_object();
  w.key("stochastic_sampling");
  w.boolean(options.stochastic_sampling);
  w.key("use_karras_sigmas");
  w.boolean(options.use_karras_sigmas);
  w.key("use_exponential_sigmas");
  w.boolean(options.use_exponential_sigmas);
  w.key("use_beta_sigmas");
  w.boolean(options.use_beta_sigmas);
  w.end_object();
  w.end_object();
  return out;
}

// Accepts two shapes: an object with named members, or an array of exactly seven values in the
// order of kResponseKeys. Both fill the same slots, which are then checked by type; everything
// else gives nullopt.
std::optional<PythonResponse> parse_python_response(std::string_view line) {
  json::TextReader reader(line);
  std::string scratch;
  Fields fields;
  const int first = reader.peek();
  if (first == '{') {
    reader.bump();
    if (!reader.enter()) return std::nullopt;
    std::vector<std::string> seen;
    if (reader.peek() == '}') {
      reader.bump();
    } else {
      for (;;) {
        auto key = reader.read_key(scratch);
        if (!key) return std::nullopt;
        // Copied because the list of seen keys must outlast the reading of this one.
        std::string k(*key);
        // A repeated key rejects the line even when the key is unknown, so {"x":1,"x":2} is no
        // response.
        if (std::find(seen.begin(), seen.end(), k) != seen.end()) return std::nullopt;
        seen.push_back(k);
        if (!reader.read_colon()) return std::nullopt;
        auto value = reader.read_value();
        if (!value) return std::nullopt;
        // A key outside the list has its value read and dropped, so a script may send extra
        // members without breaking the exchange.
        for (size_t i = 0; i < kResponseKeys.size(); ++i) {
          if (kResponseKeys[i] == k) fields.values[i] = std::move(*value);
        }
        auto more = reader.next_in_object();
        if (!more) return std::nullopt;
        if (!*more) break;
      }
    }
    reader.leave();
  } else if (first == '[') {
    auto value = reader.read_value();
    if (!value) return std::nullopt;
    const json::Array* items = value->as_array();
    // Positions carry the meaning here, so a shorter or longer array is refused. For example,
    // [3,20,null,null,null,null,null] is step 3 of 20 with nothing else set.
    if (!items || items->size() != kResponseKeys.size()) return std::nullopt;
    for (size_t i = 0; i < items->size(); ++i) fields.values[i] = (*items)[i];
  } else {
    return std::nullopt;
  }
  // The reader must also finish cleanly; otherwise the line is refused, however good its members
  // were.
  if (!reader.finish()) return std::nullopt;
  return response_from_fields(fields);
}

std::string python_response_debug(const PythonResponse& r) {
  // The status prints as a bare variant name, without the quotes that the text members get.
  const std::string status =
      r.status ? fmt::format("Some({})", json::enum_debug_name(*r.status)) : std::string("None");
  return fmt::format(
      "PythonResponse {{ step: {}, steps: {}, timestep: {}, status: {}, preview_path: {}, final_path: {}, message: {} "
      "}}",
      opt_debug(r.step), opt_debug(r.steps), opt_debug(r.timestep), status, opt_debug(r.preview_path),
      opt_debug(r.final_path), opt_debug(r.message));
}

}  // namespace qiro::diffusers
