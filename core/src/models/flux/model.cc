/*
 * Builds the image transformer from named weights and runs prediction passes through it. Loader
 * walks the weight names below a builder prefix and returns a filled FluxTransformer or the first
 * error it meets; the two constructors differ in the flags and the builder they hand to it. Both
 * forward entry points share forward_body, which embeds its inputs, runs the double blocks on
 * separate image and text streams, joins them text first for the single blocks, and passes the
 * image tokens to the final layer. flux_matrix_elements repeats by hand the matrix sizes that
 * Loader::build asks for, so the two have to change together.
 */
#include "qiro/core/models/flux/model.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "qiro/base/try.h"
#include "qiro/core/console.h"
#include "qiro/tensor/ops.h"

namespace qiro::models {
namespace {

using tensor::DType;

// The two weight forms differ only in how a linear layer reads its tensors.
struct Loader {
  // Sets the read order in linear and switches packing off there, whatever pack says. build also
  // copies it into the model, where flux_model_forward uses it to choose the entry point.
  bool quantized = false;
  // 16-bit matrices packed once (make_linear) rather than left in the file.
  bool pack = false;

  // Safetensors: "weight" then "bias", in the builder's type. GGUF: "bias"
  // then "weight", the weight in its stored type. Biases are f32 in both,
  // for the f32 activations.
  Result<Linear> linear(const WeightBuilder& vs, uint64_t in, uint64_t out, bool with_bias = true) const {
    // Shapes are asked for as {out, in}, the reverse of the argument order: linear(vs, 4, 8) reads
    // a weight of {8, 4} and a bias of {8}.
    const int64_t o = static_cast<int64_t>(out), i = static_cast<int64_t>(in);
    std::optional<Tensor> bias;
    Tensor weight;
    if (quantized) {
      if (with_bias) {
        QIRO_TRY(b, f32(vs.get({o}, "bias")));
        bias = std::move(b);
      }
      QIRO_TRY(w, vs.get({o, i}, "weight"));
      weight = std::move(w);
    } else {
      QIRO_TRY(w, vs.get({o, i}, "weight"));
      weight = std::move(w);
      if (with_bias) {
        QIRO_TRY(b, f32(vs.get({o}, "bias")));
        bias = std::move(b);
      }
    }
    // Matrices stay as the builder gives them unless packing was chosen: a
    // 16-bit one in the mapped file (packed call by call inside the product
    // kernel), a quantised one in its blocks. Packing copies every weight
    // into memory of its own, which only a machine with room for the whole
    // model can afford (flux_packs_matrices).
    if (pack && !quantized) return make_linear(std::move(weight), std::move(bias));
    Linear l;
    l.weight = std::move(weight);
    l.bias = std::move(bias);
    return l;
  }

  // Takes a whole Result so that a get call can be passed straight in. A failed read is handed
  // back with its own error, and only a good tensor is converted.
  static Result<Tensor> f32(Result<Tensor> t) {
    if (!t) return t;
    return tensor::to_dtype(*t, DType::kF32);
  }

  // d is the width of one attention head, not of the model: callers divide by the head count
  // first. Each scale therefore holds one value per channel of a head, and it is f32 in both
  // weight forms.
  Result<QkNorm> qk_norm(const WeightBuilder& vs, uint64_t d) const {
    const int64_t n = static_cast<int64_t>(d);
    QIRO_TRY(q, f32(vs.get({n}, "query_norm.scale")));
    QIRO_TRY(k, f32(vs.get({n}, "key_norm.scale")));
    return QkNorm{.query_scale = std::move(q), .key_scale = std::move(k)};
  }

  // Only the two linear layers have weights; the SiLU between them is applied in
  // mlp_embedder_forward.
  Result<MlpEmbedder> mlp_embedder(const WeightBuilder& vs, uint64_t in, uint64_t h) const {
    QIRO_TRY(a, linear(vs.pp("in_layer"), in, h));
    QIRO_TRY(b, linear(vs.pp("out_layer"), h, h));
    return MlpEmbedder{.in_layer = std::move(a), .out_layer = std::move(b)};
  }

  // Query, key and value come from one matrix, hence 3 * h outputs. The division by heads relies
  // on build having refused a head count of zero. qkv_bias governs the qkv layer alone; proj is
  // read with a bias in either case.
  Result<BlockAttention> attention(const WeightBuilder& vs, uint64_t h, uint64_t heads, bool qkv_bias) const {
    QIRO_TRY(qkv, linear(vs.pp("qkv"), h, 3 * h, qkv_bias));
    QIRO_TRY(norm, qk_norm(vs.pp("norm"), h / heads));
    QIRO_TRY(proj, linear(vs.pp("proj"), h, h));
    return BlockAttention{.qkv = std::move(qkv), .norm = std::move(norm), .proj = std::move(proj), .num_heads = heads};
  }

  Result<BlockMlp> mlp(const WeightBuilder& vs, uint64_t h, uint64_t m) const {
    // Widens h to m and narrows it back. The weight names are "0" and "2", and nothing is read
    // under "1".
    QIRO_TRY(a, linear(vs.pp("0"), h, m));
    QIRO_TRY(b, linear(vs.pp("2"), m, h));
    return BlockMlp{.fc0 = std::move(a), .fc2 = std::move(b)};
  }

  Result<FluxTransformer> build(const FluxConfig& c, const WeightBuilder& vs) const {
    const uint64_t h = c.hidden_size;
    const uint64_t m = flux_mlp_size(c);
    // Must stay ahead of the loading below: attention, the single block norm and the position
    // embedder all divide by num_heads.
    if (c.num_heads == 0) return tensor::make_error("flux: the configuration has no attention heads");
    FluxTransformer t;
    t.quantized = quantized;
    QIRO_TRY(img_in, linear(vs.pp("img_in"), c.in_channels, h));
    t.img_in = std::move(img_in);
    QIRO_TRY(txt_in, linear(vs.pp("txt_in"), c.txt_in_dim, h));
    t.txt_in = std::move(txt_in);

    const WeightBuilder doubles = vs.pp("double_blocks");
    t.double_blocks.reserve(c.double_block_count);
    for (uint64_t i = 0; i < c.double_block_count; ++i) {
      const WeightBuilder b = doubles.pp(std::to_string(i));
      DoubleBlock d;
      // Each stream has its own modulation layer with six vectors of width h as output, twice the
      // three that a single block gets.
      QIRO_TRY(img_mod, linear(b.pp("img_mod").pp("lin"), h, 6 * h));
      d.img_mod = std::move(img_mod);
      QIRO_TRY(img_attn, attention(b.pp("img_attn"), h, c.num_heads, c.qkv_bias));
      d.img_attn = std::move(img_attn);
      QIRO_TRY(img_mlp, mlp(b.pp("img_mlp"), h, m));
      d.img_mlp = std::move(img_mlp);
      QIRO_TRY(txt_mod, linear(b.pp("txt_mod").pp("lin"), h, 6 * h));
      d.txt_mod = std::move(txt_mod);
      QIRO_TRY(txt_attn, attention(b.pp("txt_attn"), h, c.num_heads, c.qkv_bias));
      d.txt_attn = std::move(txt_attn);
      QIRO_TRY(txt_mlp, mlp(b.pp("txt_mlp"), h, m));
      d.txt_mlp = std::move(txt_mlp);
      t.double_blocks.push_back(std::move(d));
    }

    const WeightBuilder singles = vs.pp("single_blocks");
    t.single_blocks.reserve(c.single_block_count);
    for (uint64_t i = 0; i < c.single_block_count; ++i) {
      const WeightBuilder b = singles.pp(std::to_string(i));
      SingleBlock s;
      // linear1 gives one joint output, so the block keeps these sizes to know where its parts
      // begin and end.
      s.num_heads = c.num_heads;
      s.hidden_size = h;
      s.mlp_size = m;
      // One matrix yields query, key, value and the MLP input together, and linear2 takes the
      // attention output beside the MLP part. With h = 4 and m = 16, linear1 has 3 * 4 + 16 = 28
      // outputs and linear2 has 20 inputs.
      QIRO_TRY(l1, linear(b.pp("linear1"), h, 3 * h + m));
      s.linear1 = std::move(l1);
      QIRO_TRY(l2, linear(b.pp("linear2"), h + m, h));
      s.linear2 = std::move(l2);
      QIRO_TRY(norm, qk_norm(b.pp("norm"), h / c.num_heads));
      s.norm = std::move(norm);
      QIRO_TRY(modulation, linear(b.pp("modulation").pp("lin"), h, 3 * h));
      s.modulation = std::move(modulation);
      t.single_blocks.push_back(std::move(s));
    }

    // 256 has to equal the width that sinusoidal_embedding produces in forward_body; the same
    // holds for guidance_in.
    QIRO_TRY(time_in, mlp_embedder(vs.pp("time_in"), 256, h));
    t.time_in = std::move(time_in);
    QIRO_TRY(vector_in, mlp_embedder(vs.pp("vector_in"), c.vector_in_dim, h));
    t.vector_in = std::move(vector_in);
    // Without this flag guidance_in stays empty, and forward_body then leaves out any guidance
    // tensor it is given.
    if (c.has_guidance_in) {
      QIRO_TRY(guidance_in, mlp_embedder(vs.pp("guidance_in"), 256, h));
      t.guidance_in = std::move(guidance_in);
    }
    const WeightBuilder fin = vs.pp("final_layer");
    QIRO_TRY(linear_out, linear(fin.pp("linear"), h, c.in_channels));
    t.final_layer.linear = std::move(linear_out);
    QIRO_TRY(adaln, linear(fin.pp("adaLN_modulation").pp("1"), h, 2 * h));
    t.final_layer.adaln_modulation = std::move(adaln);
    t.position_embedder = PositionEmbedder{.dim = h / c.num_heads, .theta = c.rope_theta, .axes_dim = c.rope_axes_dims};
    return t;
  }
};

std::string shape_text(const Tensor& t) { return tensor::dims_text(t.shape()); }

// guidance may be null. It takes effect only when the model was also loaded with guidance_in.
Result<Tensor> forward_body(const FluxTransformer& model, const Tensor& img, const Tensor& img_ids, const Tensor& txt,
                            const Tensor& txt_ids, const Tensor& timesteps, const Tensor& y, const Tensor* guidance) {
  const bool quantized = model.quantized;
  // Both streams must be (batch, tokens, channels), because the joins and the final cut work on
  // axis 1.
  if (txt.rank() != 3) return tensor::make_error("unexpected shape for txt " + shape_text(txt));
  if (img.rank() != 3) return tensor::make_error("unexpected shape for img " + shape_text(img));
  const DType dtype = img.dtype();
  core::say("in flux foward model call");
  core::say("img " + img.debug_string());
  core::say("img_ids " + img_ids.debug_string());
  core::say("txt " + txt.debug_string());
  core::say("txt_ids " + txt_ids.debug_string());
  core::say("timesteps " + timesteps.debug_string());
  core::say("y " + y.debug_string());

  // Positions are joined text first, the same order as the tokens before the single blocks.
  // Changing one order without the other would give tokens the wrong positions.
  QIRO_TRY(ids, tensor::cat({txt_ids, img_ids}, 1));
  QIRO_TRY(pe, position_embedder_forward(model.position_embedder, ids));
  QIRO_TRY(txt_stream, model.txt_in.forward(txt));
  QIRO_TRY(img_stream, model.img_in.forward(img));
  QIRO_TRY(t_emb, sinusoidal_embedding(timesteps, dtype));
  QIRO_TRY(cond_vec, mlp_embedder_forward(model.time_in, t_emb));
  if (guidance && model.guidance_in) {
    QIRO_TRY(g_emb, sinusoidal_embedding(*guidance, dtype));
    QIRO_TRY(g, mlp_embedder_forward(*model.guidance_in, g_emb));
    QIRO_TRY(sum, tensor::add(cond_vec, g));
    cond_vec = sum;
  }
  // Time, optional guidance and y add up to one conditioning vector, which every block and the
  // final layer then read unchanged.
  QIRO_TRY(v, mlp_embedder_forward(model.vector_in, y));
  QIRO_TRY(with_vector, tensor::add(cond_vec, v));
  cond_vec = with_vector;

  if (quantized) core::say("double blocks");
  for (const DoubleBlock& block : model.double_blocks) {
    // The pair holds the image stream first and the text stream second, the reverse of the join
    // order.
    QIRO_TRY(streams, double_block_forward(block, img_stream, txt_stream, cond_vec, pe));
    img_stream = std::move(streams.first);
    txt_stream = std::move(streams.second);
  }
  if (quantized) core::say("single blocks");
  QIRO_TRY(x, tensor::cat({txt_stream, img_stream}, 1));
  for (const SingleBlock& block : model.single_blocks) {
    QIRO_TRY(next, single_block_forward(block, x, cond_vec, pe));
    x = std::move(next);
  }
  // txt_stream is needed here only for its length, since the single blocks worked on x. With 256
  // text and 1024 image tokens, x has 1280, and the narrow keeps the 1024 that start at 256.
  const int64_t n_txt = txt_stream.dim(1);
  QIRO_TRY(image_tokens, tensor::narrow(x, 1, n_txt, x.dim(1) - n_txt));
  return final_layer_forward(model.final_layer, image_tokens, cond_vec);
}

}  // namespace

FluxConfig flux_config_schnell() { return FluxConfig{}; }

// The product is truncated, not rounded: a hidden size of 10 with a ratio of 2.55 gives 25.
uint64_t flux_mlp_size(const FluxConfig& config) {
  const double m = static_cast<double>(config.hidden_size) * config.mlp_ratio;
  // Written as a negation so that NaN lands here too, together with zero and negative products.
  if (!(m > 0.0)) return 0;
  // The constant is 2^64, one past the largest uint64_t. Casting a double that large is undefined,
  // so it is clamped first.
  if (m >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(m);
}

// Zero heads gives 0 instead of a division by zero, and a remainder is dropped: 10 channels over 4
// heads gives 2.
uint64_t flux_head_size(const FluxConfig& config) {
  return config.num_heads == 0 ? 0 : config.hidden_size / config.num_heads;
}

Result<Tensor> PlainLayerNorm::forward(const Tensor& x) const { return tensor::layer_norm(x, nullptr, nullptr, eps); }

// Matrices keep the builder's type, while biases and norm scales still become f32. Packing needs
// extra memory for each matrix; flux_packs_matrices makes that decision from the memory available.
Result<FluxTransformer> flux_new(const FluxConfig& config, const WeightBuilder& vs, bool pack) {
  return Loader{.quantized = false, .pack = pack}.build(config, vs);
}

// Counts matrix elements only, leaving out biases and norm scales. With h = 4 and m = 16, a double
// block has 2 * (160 + 128) = 576 elements and a single block 112 + 80 + 48 = 240.
uint64_t flux_matrix_elements(const FluxConfig& c) {
  const uint64_t h = c.hidden_size, m = flux_mlp_size(c);
  // Per stream of a double block: modulation 6H², qkv 3H², proj H², MLP 2HM.
  const uint64_t per_double = 2 * (10 * h * h + 2 * h * m);
  // linear1 (3H + M)·H, linear2 (H + M)·H, modulation 3H².
  const uint64_t per_single = (3 * h + m) * h + (h + m) * h + 3 * h * h;
  uint64_t n = c.double_block_count * per_double + c.single_block_count * per_single;
  n += c.in_channels * h + c.txt_in_dim * h;                  // img_in, txt_in
  n += 256 * h + h * h + c.vector_in_dim * h + h * h;         // time_in, vector_in
  if (c.has_guidance_in) n += 256 * h + h * h;                // guidance_in
  n += h * c.in_channels + h * 2 * h;                         // final layer
  return n;
}

// A 16-bit element takes two bytes, hence the factor: 1000 elements are put to pack_fits as 2000
// bytes, along with the reserve for the run.
bool flux_packs_matrices(const FluxConfig& config, uint64_t available) {
  return pack_fits(2 * flux_matrix_elements(config), kFluxRunReserveBytes, available);
}

// pack keeps its default of false, and linear would ignore it for quantised weights anyway.
Result<FluxTransformer> flux_new_quantized(const FluxConfig& config, const WeightBuilder& vs) {
  core::say("new flux quantized model");
  return Loader{.quantized = true}.build(config, vs.with_dtype(DType::kF32));
}

Result<Tensor> mlp_embedder_forward(const MlpEmbedder& e, const Tensor& x) {
  QIRO_TRY(a, e.in_layer.forward(x));
  QIRO_TRY(s, tensor::silu(a));
  return e.out_layer.forward(s);
}

// The message is printed here and again in forward_body, so this path shows it twice and the
// quantised path once.
Result<Tensor> flux_forward(const FluxTransformer& model, const Tensor& img, const Tensor& img_ids, const Tensor& txt,
                            const Tensor& txt_ids, const Tensor& timesteps, const Tensor& y, const Tensor* guidance) {
  core::say("in flux foward model call");
  return forward_body(model, img, img_ids, txt, txt_ids, timesteps, y, guidance);
}

Result<Tensor> flux_forward_quantized(const FluxTransformer& model, const Tensor& img, const Tensor& img_ids,
                                      const Tensor& txt, const Tensor& txt_ids, const Tensor& timesteps,
                                      const Tensor& y, const Tensor* guidance) {
  return forward_body(model, img, img_ids, txt, txt_ids, timesteps, y, guidance);
}

// Picks the entry point from the flag stored at load time. No guidance argument is passed, so the
// declared default applies; a caller with a guidance tensor has to call one of the two directly.
Result<Tensor> flux_model_forward(const FluxTransformer& model, const Tensor& img, const Tensor& img_ids,
                                  const Tensor& txt, const Tensor& txt_ids, const Tensor& timesteps, const Tensor& y) {
  if (model.quantized) return flux_forward_quantized(model, img, img_ids, txt, txt_ids, timesteps, y);
  return flux_forward(model, img, img_ids, txt, txt_ids, timesteps, y);
}

}  // namespace qiro::models
