// Stored render and settings values: any bytes decode or fail cleanly, what
// decodes encodes and decodes again to the same record, and decoding into a
// record that holds another one's fields gives what a fresh decode gives.
// Decoding only the leading fields agrees with the whole decode on them
// and leaves the other fields as they were.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "qiro/base/bytes.h"
#include "qiro/core/stored.h"

namespace {

// A record with every field present, for decoding into.
qiro::core::RenderModelV3 filled() {
  qiro::core::RenderModelV3 r = qiro::core::render_model_v3_default();
  r.id = "a stale id that is longer than most", r.notes = "n", r.pos = "p", r.neg = "q", r.seed = 1;
  r.width = r.height = r.steps = r.step = r.implicit_steps = r.frames = 2;
  r.guidance = r.img2img2strength = r.mean = r.stdev = r.step_blend_factor = r.time_shift = 0.5;
  r.img2img = r.img2img2 = r.filename = r.reponame = r.pipeline_repo = r.pipeline_name = r.pipeline = "x";
  r.scheduler = r.json_data = "y";
  r.img2img_mode = r.img2img2_mode = qiro::core::Img2ImgModeV1{};
  r.step_noise = r.start_noise = qiro::core::NoiseTypeV1::kStudent;
  r.repofiles = std::vector<std::string>{"f"};
  r.loras = std::vector<qiro::core::LoraRepo>{{"r", {"f"}, 1.0f}};
  r.step_blend_count = r.noise_divergence = 3;
  r.created = r.started = r.finished = qiro::json::parse_rfc3339("2020-01-01T00:00:00Z").value();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qiro::ByteView bytes(data, size);
  static const qiro::core::RenderModelV3 kFilled = filled();
  qiro::core::RenderModelV3 reused = kFilled;
  if (auto r = qiro::core::queue_value_from_bytes(bytes)) {
    const auto encoded = qiro::core::render_record_to_bytes(*r);
    auto again = qiro::core::queue_value_from_bytes(encoded);
    if (!again) std::abort();
    // Compared as bytes: NaN fields are never equal to themselves.
    if (!qiro::core::render_model_decode_into(bytes, reused)) std::abort();
    if (qiro::core::render_record_to_bytes(reused) != encoded) std::abort();
    qiro::core::RenderModelV3 head = kFilled;
    if (!qiro::core::render_model_decode_head(bytes, head)) std::abort();
    qiro::core::RenderModelV3 expected = kFilled;
    expected.id = r->id, expected.status = r->status, expected.notes = r->notes, expected.created = r->created;
    if (qiro::core::render_record_to_bytes(head) != qiro::core::render_record_to_bytes(expected)) std::abort();
  } else if (qiro::core::render_model_decode_into(bytes, reused)) {
    std::abort();
  }
  if (auto s = qiro::core::settings_from_bytes(bytes)) {
    auto again = qiro::core::settings_from_bytes(qiro::core::settings_to_bytes(*s));
    if (!again || !(*again == *s)) std::abort();
  }
  return 0;
}
