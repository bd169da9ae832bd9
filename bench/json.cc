// JSON: writing and reading the queue listing (10,000 render records) and
// parsing a 30 MB tokenizer-sized document, each beside RapidJSON doing the
// same work in the same run.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <random>
#include <string>
#include <vector>

#include "qiro/core/render_model.h"
#include "qiro/json/reader.h"

namespace {

using qiro::core::LoraRepo;
using qiro::core::RenderModelV3;

// Builds n records from a fixed seed, so each run of the program works on the same data. Fields
// not set here, such as notes, started and finished, keep their defaults. The readers below rely
// on what is set: status, img2imgstrength and a known step_noise are present in every record.
std::vector<RenderModelV3> make_records(size_t n) {
  std::mt19937_64 rng(5);
  std::vector<RenderModelV3> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    RenderModelV3 r;
    r.id = std::to_string(i + 1);
    // Indices 0, 3, 6 and so on are queued, the rest finished.
    r.status = i % 3 ? "FINISHED" : "QUEUED";
    // Records lie one second apart with a varying fraction: i = 9 gives 1714564809 and 9 % 7 = 2,
    // so 250000000.
    r.created = qiro::json::DateTime{1714564800 + static_cast<int64_t>(i), static_cast<uint32_t>(i % 7 * 125000000)};
    // This draw comes before the one for the seed; swapping the two would change the text of every
    // record.
    r.pos = "a photograph of a cat sitting on a window sill, golden hour, 35mm, detailed fur " + std::to_string(rng() % 1000);
    r.neg = "blurry, low quality";
    r.seed = rng();
    r.width = 1024;
    r.height = 768;
    r.steps = 30;
    r.guidance = 7.5;
    // Runs from 0.35 to 0.44 in steps of 0.01, so the number writers and readers meet fractions
    // that binary cannot hold exactly.
    r.img2imgstrength = 0.35 + static_cast<double>(i % 10) / 100;
    r.filename = "/home/user/qiro/renders/" + std::to_string(i + 1) + ".png";
    r.step = 30;
    r.reponame = "stabilityai/stable-diffusion-xl-base-1.0";
    r.repofiles = std::vector<std::string>{"sd_xl_base_1.0.safetensors"};
    r.loras = std::vector<LoraRepo>{{"someone/detail-lora", {"detail.safetensors"}, 0.8f}};
    r.bitdepth = 8;
    r.eta = 0.0;
    r.pipeline = "SDXL";
    r.scheduler = "EulerDiscrete";
    r.step_noise = qiro::core::NoiseTypeV1::kGaussian;
    out.push_back(std::move(r));
  }
  return out;
}

// Made once and shared by the writers and, through queue_text, by the readers, so both sides of
// each pair work on the same records.
const std::vector<RenderModelV3>& records() {
  static const auto r = make_records(10000);
  return r;
}

// Our own writer's output is the input of both readers. Its length is also the byte count for both
// writers, so their rates divide by the same number even if RapidJSON's text differs in length.
const std::string& queue_text() {
  static const std::string t = qiro::core::render_models_to_json(records());
  return t;
}

// Passing the length spares a search for the end and keeps a string with a zero byte whole.
void rj_string_or_null(rapidjson::Writer<rapidjson::StringBuffer>& w, const std::optional<std::string>& s) {
  if (s) {
    w.String(s->data(), static_cast<rapidjson::SizeType>(s->size()));
  } else {
    w.Null();
  }
}

// Any unsigned width goes through Uint64, so a bitdepth held as uint8_t comes out as the number 8
// and not as a character.
template <typename T>
void rj_u64(rapidjson::Writer<rapidjson::StringBuffer>& w, const std::optional<T>& v) {
  if (v) {
    w.Uint64(*v);
  } else {
    w.Null();
  }
}

// JSON has no spelling for NaN or infinity, and by default RapidJSON's Double refuses them, which
// would leave the key without a value. They become null instead.
void rj_f64(rapidjson::Writer<rapidjson::StringBuffer>& w, const std::optional<double>& v) {
  if (v && std::isfinite(*v)) {
    w.Double(*v);
  } else {
    w.Null();
  }
}

// The same 41 keys and value forms, written with RapidJSON's writer.
void rj_write(rapidjson::Writer<rapidjson::StringBuffer>& w, const RenderModelV3& r) {
  // One buffer serves the three dates, so its memory is reused within a record.
  std::string date;
  w.StartObject();
  w.Key("id"); rj_string_or_null(w, r.id);
  w.Key("status"); w.String(r.status.data(), static_cast<rapidjson::SizeType>(r.status.size()));
  w.Key("notes"); rj_string_or_null(w, r.notes);
  for (const auto* d : {&r.created, &r.started, &r.finished}) {
    // The key is chosen by comparing addresses, so a field added to the list above needs its own
    // branch here or it would be written as "finished".
    w.Key(d == &r.created ? "created" : d == &r.started ? "started" : "finished");
    if (*d) {
      // append_rfc3339 adds to the end, so without this the second date would follow the first in
      // the same string.
      date.clear();
      qiro::json::append_rfc3339(date, **d);
      w.String(date.data(), static_cast<rapidjson::SizeType>(date.size()));
    } else {
      w.Null();
    }
  }
  w.Key("pos"); rj_string_or_null(w, r.pos);
  w.Key("neg"); rj_string_or_null(w, r.neg);
  w.Key("seed"); rj_u64(w, r.seed);
  w.Key("width"); rj_u64(w, r.width);
  w.Key("height"); rj_u64(w, r.height);
  w.Key("steps"); rj_u64(w, r.steps);
  w.Key("guidance"); rj_f64(w, r.guidance);
  w.Key("img2img"); rj_string_or_null(w, r.img2img);
  w.Key("img2imgstrength"); rj_f64(w, r.img2imgstrength);
  // String gets a bare pointer here and reads up to the terminating zero, so the spelling must be
  // zero-terminated. The same holds for the other enum fields.
  w.Key("img2img_mode"); r.img2img_mode ? (void)w.String(qiro::json::enum_spelling(*r.img2img_mode).data()) : (void)w.Null();
  w.Key("img2img2"); rj_string_or_null(w, r.img2img2);
  w.Key("img2img2strength"); rj_f64(w, r.img2img2strength);
  w.Key("img2img2_mode"); r.img2img2_mode ? (void)w.String(qiro::json::enum_spelling(*r.img2img2_mode).data()) : (void)w.Null();
  w.Key("filename"); rj_string_or_null(w, r.filename);
  w.Key("step"); rj_u64(w, r.step);
  w.Key("reponame"); rj_string_or_null(w, r.reponame);
  w.Key("repofiles");
  // An absent list is written as null, an empty one as [].
  if (r.repofiles) {
    w.StartArray();
    for (const auto& f : *r.repofiles) w.String(f.data(), static_cast<rapidjson::SizeType>(f.size()));
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("pipeline_repo"); rj_string_or_null(w, r.pipeline_repo);
  w.Key("pipeline_name"); rj_string_or_null(w, r.pipeline_name);
  w.Key("loras");
  if (r.loras) {
    w.StartArray();
    for (const auto& l : *r.loras) {
      w.StartObject();
      w.Key("repo"); w.String(l.repo.data(), static_cast<rapidjson::SizeType>(l.repo.size()));
      w.Key("files");
      w.StartArray();
      for (const auto& f : l.files) w.String(f.data(), static_cast<rapidjson::SizeType>(f.size()));
      w.EndArray();
      // The float is widened to double first, so 0.8f is written as 0.800000011920929, not 0.8.
      w.Key("strength"); w.Double(l.strength);
      w.EndObject();
    }
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("bitdepth"); rj_u64(w, r.bitdepth);
  w.Key("eta"); rj_f64(w, r.eta);
  w.Key("pipeline"); rj_string_or_null(w, r.pipeline);
  w.Key("mean"); rj_f64(w, r.mean);
  w.Key("stdev"); rj_f64(w, r.stdev);
  w.Key("step_blend_factor"); rj_f64(w, r.step_blend_factor);
  // Written as signed: rj_u64 would turn -1 into 18446744073709551615. noise_divergence is treated
  // alike.
  w.Key("step_blend_count"); r.step_blend_count ? (void)w.Int64(*r.step_blend_count) : (void)w.Null();
  w.Key("time_shift"); rj_f64(w, r.time_shift);
  w.Key("implicit_steps"); rj_u64(w, r.implicit_steps);
  w.Key("scheduler"); rj_string_or_null(w, r.scheduler);
  w.Key("step_noise"); r.step_noise ? (void)w.String(qiro::json::enum_spelling(*r.step_noise).data()) : (void)w.Null();
  w.Key("start_noise"); r.start_noise ? (void)w.String(qiro::json::enum_spelling(*r.start_noise).data()) : (void)w.Null();
  w.Key("noise_divergence"); r.noise_divergence ? (void)w.Int64(*r.noise_divergence) : (void)w.Null();
  w.Key("json_data"); rj_string_or_null(w, r.json_data);
  w.Key("frames"); rj_u64(w, r.frames);
  w.EndObject();
}

void BM_WriteQueue__qiro(benchmark::State& state) {
  for (auto _ : state) {
    std::string s = qiro::core::render_models_to_json(records());
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * queue_text().size()));
}

void BM_WriteQueue__rapidjson(benchmark::State& state) {
  for (auto _ : state) {
    // A new buffer and writer for each iteration, as ours returns a new string each time, so both
    // sides pay for growing their output from nothing.
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    w.StartArray();
    for (const auto& r : records()) rj_write(w, r);
    w.EndArray();
    benchmark::DoNotOptimize(buf.GetString());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * queue_text().size()));
}

// Reading back: text to records. Ours reads records straight from the text
// (one pass); RapidJSON parses its document, then the fields are taken out.
void BM_ReadQueue__qiro(benchmark::State& state) {
  const std::string& text = queue_text();
  for (auto _ : state) {
    qiro::json::TextReader reader(text);
    // Shared by all records of one iteration, so the reader can reuse it from one record to the
    // next.
    std::string scratch;
    std::vector<RenderModelV3> out;
    // Matches the 10000 of records(), and the RapidJSON side reserves too, so neither side times
    // the vector growing.
    out.reserve(10000);
    // Gets past the opening bracket by hand. The loop then reads a record before it asks whether
    // another follows, so it needs an array with at least one element, which the queue text has.
    reader.peek();
    reader.bump();
    (void)reader.enter();
    for (;;) {
      auto r = qiro::core::render_model_v3_read(reader, scratch);
      if (!r) state.SkipWithError(r.error().to_string().c_str());
      out.push_back(std::move(*r));
      if (!*reader.next_in_array()) break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Null, like any other value that is not a string, gives an empty optional. The length is passed
// so that zero bytes inside the string survive.
std::optional<std::string> rj_str(const rapidjson::Value& v) {
  if (v.IsString()) return std::string(v.GetString(), v.GetStringLength());
  return std::nullopt;
}

// Timed in full: parsing to a tree, copying the fields into records, and freeing both at the end
// of the iteration.
void BM_ReadQueue__rapidjson(benchmark::State& state) {
  const std::string& text = queue_text();
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse(text.data(), text.size());
    std::vector<RenderModelV3> out;
    out.reserve(d.Size());
    for (const auto& o : d.GetArray()) {
      RenderModelV3 r;
      for (const auto& m : o.GetObject()) {
        const rapidjson::Value& v = m.value;
        // The index is the key's place in the order rj_write uses, counted from 0: id is 0,
        // created 3, filename 19, step_noise 36. A key inserted in the middle shifts every later
        // case, and nothing here would fail to compile.
        switch (qiro::core::render_model_v3_field_index({m.name.GetString(), m.name.GetStringLength()})) {
          case 0: r.id = rj_str(v); break;
          // No type test, unlike most cases: status has to be a string, which make_records
          // ensures.
          case 1: r.status = v.GetString(); break;
          case 3: if (v.IsString()) r.created = *qiro::json::parse_rfc3339(v.GetString()); break;
          case 6: r.pos = rj_str(v); break;
          case 7: r.neg = rj_str(v); break;
          case 8: if (v.IsUint64()) r.seed = v.GetUint64(); break;
          case 9: if (v.IsUint64()) r.width = v.GetUint64(); break;
          case 10: if (v.IsUint64()) r.height = v.GetUint64(); break;
          case 11: if (v.IsUint64()) r.steps = v.GetUint64(); break;
          case 12: if (v.IsNumber()) r.guidance = v.GetDouble(); break;
          // GetDouble needs a number here, as null is not tested for; every record of this queue
          // has one.
          case 14: r.img2imgstrength = v.GetDouble(); break;
          case 19: r.filename = rj_str(v); break;
          case 20: if (v.IsUint64()) r.step = v.GetUint64(); break;
          case 21: r.reponame = rj_str(v); break;
          case 22:
            if (v.IsArray()) {
              // Filled aside and then moved in, so an empty array still gives a present, empty
              // list, distinct from null.
              std::vector<std::string> files;
              for (const auto& f : v.GetArray()) files.emplace_back(f.GetString(), f.GetStringLength());
              r.repofiles = std::move(files);
            }
            break;
          case 25:
            if (v.IsArray()) {
              std::vector<LoraRepo> loras;
              for (const auto& l : v.GetArray()) {
                LoraRepo lr;
                // Lookup by name expects the key to exist, since RapidJSON asserts on a missing
                // member. rj_write's form always has repo, files and strength.
                lr.repo = l["repo"].GetString();
                for (const auto& f : l["files"].GetArray()) lr.files.emplace_back(f.GetString(), f.GetStringLength());
                lr.strength = static_cast<float>(l["strength"].GetDouble());
                loras.push_back(std::move(lr));
              }
              r.loras = std::move(loras);
            }
            break;
          // The cast keeps only the low 8 bits, so a value above 255 would wrap; this queue holds
          // 8.
          case 26: if (v.IsUint()) r.bitdepth = static_cast<uint8_t>(v.GetUint()); break;
          case 27: if (v.IsNumber()) r.eta = v.GetDouble(); break;
          case 28: r.pipeline = rj_str(v); break;
          case 35: r.scheduler = rj_str(v); break;
          // The lookup's result is dereferenced unchecked, so the text must be a known spelling.
          case 36: if (v.IsString()) r.step_noise = *qiro::core::noise_type_variant_index(v.GetString()); break;
          // Keys that make_records leaves unset, such as notes and frames, end here. Setting one
          // of them there calls for a case here, or the two readers would no longer do the same
          // work.
          default: break;
        }
      }
      out.push_back(std::move(r));
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// A document shaped like a large tokenizer file: a vocabulary object of
// 300,000 entries and a merges list, about 30 MB.
const std::string& tokenizer_text() {
  // Built once from a fixed seed. Both parse benchmarks fetch it ahead of their loop, so making it
  // is not timed.
  static const std::string t = [] {
    std::mt19937_64 rng(9);
    std::string s = "{\"version\":\"1.0\",\"added_tokens\":[";
    for (int i = 0; i < 100; ++i) {
      // The std::string in the middle is what makes the + signs join text, since two character
      // pointers cannot be added.
      s += (i ? "," : "") + std::string("{\"id\":") + std::to_string(i) + ",\"content\":\"<tok" + std::to_string(i) +
           ">\",\"special\":true,\"normalized\":false}";
    }
    s += "],\"model\":{\"type\":\"BPE\",\"dropout\":null,\"vocab\":{";
    const char letters[] = "abcdefghijklmnopqrstuvwxyz";
    std::vector<std::string> words;
    for (int i = 0; i < 300000; ++i) {
      // Six characters in the text, a backslash and u0120, which a JSON parser has to decode into
      // one character. The substr(6, ...) calls below count on this length.
      std::string w = "\\u0120";
      // Draws 2 to 10 letters. The index added after them keeps all keys distinct, even where the
      // letters repeat.
      for (size_t k = 2 + rng() % 9; k > 0; --k) w += letters[rng() % 26];
      w += std::to_string(i);
      words.push_back(w);
      // The line break and indent give the parsers whitespace to skip, as in an indented file.
      s += (i ? ",\n    \"" : "\n    \"") + w + "\": " + std::to_string(i);
    }
    s += "},\n  \"merges\": [";
    // The vocabulary takes roughly 10 MB, and merges fill the rest until the text reaches
    // 30,000,000 characters.
    for (size_t i = 0; s.size() < 30000000; ++i) {
      // Starting at 6 skips the escape, so none is cut in half. A word of abc42 after its escape
      // gives "abc42" as the first half or "abc4" as the second. Words have at least three
      // characters there, so the start is always in range.
      s += (i ? ",\n    \"" : "\n    \"") + words[rng() % words.size()].substr(6, 5) + " " +
           words[rng() % words.size()].substr(6, 4) + "\"";
    }
    // Closes the merges list, the model object and the document, in that order.
    s += "]}}";
    return s;
  }();
  return t;
}

void BM_ParseTree30MB__qiro(benchmark::State& state) {
  const std::string& text = tokenizer_text();
  for (auto _ : state) {
    // The tree lives for one iteration, so freeing it is part of the time, as it is for
    // RapidJSON's document below.
    auto v = qiro::json::parse(text);
    if (!v) state.SkipWithError(v.error().to_string().c_str());
    benchmark::DoNotOptimize(&v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ParseTree30MB__rapidjson(benchmark::State& state) {
  const std::string& text = tokenizer_text();
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse(text.data(), text.size());
    if (d.HasParseError()) state.SkipWithError("parse error");
    benchmark::DoNotOptimize(&d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Benchmarks run in the order they are registered, so each RapidJSON row follows ours in the
// report.
BENCHMARK(BM_WriteQueue__qiro)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteQueue__rapidjson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadQueue__qiro)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadQueue__rapidjson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseTree30MB__qiro)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseTree30MB__rapidjson)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
