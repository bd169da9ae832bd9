/*
 * Assembles the whole model from a checkpoint and runs it from latent to output image. The forward
 * pass turns the latent into tokens with positions, sums the timestep and pooled embeddings into
 * one conditioning vector `c`, and sends the context and x streams through the joint blocks.
 * Within a block, both streams' q, k and v are joined along the token axis, attended together and
 * split again. The last block returns x alone, which the final layer and unpatchify turn back into
 * an image of the input's height and width.
 */
#include <cmath>

#include <fmt/format.h>

#include "qiro/base/try.h"
#include "qiro/core/models/mmdit/mmdit.h"
#include "qiro/tensor/ops.h"

namespace qiro::models::mmdit {
namespace {

using tensor::DType;

// The textbook attention over (B, H, T, d) views, in their own type.
Result<Tensor> plain_attention(const Tensor& q, const Tensor& k, const Tensor& v, double scale) {
  const int64_t b = q.dim(0), h = q.dim(1), t = q.dim(2), d = q.dim(3);
  // The inputs are transposed views, so they are laid out contiguously before batch and heads
  // merge into one axis for the matrix products. The length of k and v is read from them, not
  // taken from q.
  QIRO_TRY(q2, tensor::reshape(tensor::contiguous(q), {b * h, t, d}));
  QIRO_TRY(k2, tensor::reshape(tensor::contiguous(k), {b * h, k.dim(2), d}));
  QIRO_TRY(v2, tensor::reshape(tensor::contiguous(v), {b * h, v.dim(2), d}));
  QIRO_TRY(kt, tensor::transpose(k2, 1, 2));
  QIRO_TRY(scores, tensor::matmul(q2, kt));
  // Scaling comes before the softmax, which runs over the keys, so that each query's weights sum
  // to 1.
  QIRO_TRY(scaled, tensor::mul_scalar(scores, scale));
  QIRO_TRY(weights, tensor::softmax_last_dim(scaled));
  QIRO_TRY(out, tensor::matmul(weights, v2));
  return tensor::reshape(out, {b, h, t, d});
}

}  // namespace

MmditConfig mmdit_v35_large_config() {
  return {.patch_size = 2, .in_channels = 16, .out_channels = 16, .depth = 38, .head_dim = 64,
          .pooled_dim = 2048, .pos_grid_size = 192, .context_dim = 4096, .time_freq_dim = 256};
}

// Differs from the large configuration only in depth (24 against 38) and position grid (384
// against 192). Neither says which layers have a second attention; mmdit_new learns that from the
// weights.
MmditConfig mmdit_v35_medium_config() {
  return {.patch_size = 2, .in_channels = 16, .out_channels = 16, .depth = 24, .head_dim = 64,
          .pooled_dim = 2048, .pos_grid_size = 384, .context_dim = 4096, .time_freq_dim = 256};
}

Result<MmditModel> mmdit_new(const MmditConfig& config, bool use_flash_attention, const WeightBuilder& vs) {
  // Zero would break later arithmetic: the patch size is a divisor in the forward pass, and a
  // depth of 0 would ask for a final block numbered -1.
  if (config.depth == 0 || config.head_dim == 0 || config.patch_size == 0) {
    return tensor::make_error("MMDiT: depth, head width and patch size must be at least 1");
  }
  const int64_t hidden = config.hidden();
  const int64_t heads = config.heads();
  const auto p = static_cast<int64_t>(config.patch_size);
  MmditModel m{.config = config};
  const int64_t depth = static_cast<int64_t>(config.depth);
  // Stops one short, because the last block has its own type. Depth 38 loads joint_blocks.0 to 36
  // here and joint_blocks.37 below; depth 1 leaves the loop empty.
  for (int64_t i = 0; i + 1 < depth; ++i) {
    const std::string layer = fmt::format("joint_blocks.{}", i);
    // The layer type follows from the checkpoint: a second qkv weight on the x side selects the
    // dual-attention block, so one configuration serves either layout.
    if (vs.contains(layer + ".x_block.attn2.qkv.weight")) {
      QIRO_TRY(b, dual_attention_joint_block_new(hidden, heads, use_flash_attention, vs.pp(layer)));
      m.stack.layers.emplace_back(std::move(b));
    } else {
      QIRO_TRY(b, plain_joint_block_new(hidden, heads, use_flash_attention, vs.pp(layer)));
      m.stack.layers.emplace_back(std::move(b));
    }
  }
  QIRO_TRY(final_block, final_joint_block_new(hidden, heads, use_flash_attention,
                                              vs.pp(fmt::format("joint_blocks.{}", depth - 1))));
  m.stack.final_block = std::move(final_block);
  QIRO_TRY(final_layer,
           final_layer_new(hidden, p, static_cast<int64_t>(config.out_channels), vs.pp("final_layer")));
  m.stack.final_layer = std::move(final_layer);
  QIRO_TRY(x_embedder, patch_embedder_new(p, static_cast<int64_t>(config.in_channels), hidden, vs.pp("x_embedder")));
  m.x_embedder = std::move(x_embedder);
  // The table sits at the root of the checkpoint, so this takes `vs` itself and not a prefixed
  // builder.
  QIRO_TRY(pos, position_embedder_new(hidden, p, static_cast<int64_t>(config.pos_grid_size), vs));
  m.pos_embed = std::move(pos);
  QIRO_TRY(t_embedder, timestep_embedder_new(hidden, static_cast<int64_t>(config.time_freq_dim), vs.pp("t_embedder")));
  m.t_embedder = std::move(t_embedder);
  QIRO_TRY(y_embedder, vector_embedder_new(static_cast<int64_t>(config.pooled_dim), hidden, vs.pp("y_embedder")));
  m.y_embedder = std::move(y_embedder);
  QIRO_TRY(context_embedder,
           load_linear(vs.pp("context_embedder"), static_cast<int64_t>(config.context_dim), hidden, true));
  m.context_embedder = std::move(context_embedder);
  return m;
}

size_t dual_attention_layer_count(const MmditModel& m) {
  size_t n = 0;
  for (const JointBlock& b : m.stack.layers) n += std::holds_alternative<DualAttentionJointBlock>(b) ? 1 : 0;
  return n;
}

Result<Tensor> head_attention(const Qkv& qkv, int64_t heads, bool use_flash_attention) {
  const int64_t b = qkv.q.dim(0), t = qkv.q.dim(1), hidden = qkv.q.dim(2);
  // q and k arrive flat and are split into heads here, while v already has its head axis from
  // split_qkv and only needs the transpose below. k's length is read separately from q's.
  QIRO_TRY(q4, tensor::reshape(qkv.q, {b, t, heads, hidden / heads}));
  QIRO_TRY(k4, tensor::reshape(qkv.k, {b, qkv.k.dim(1), heads, hidden / heads}));
  const int64_t d = q4.dim(3);
  // 1/√d rounded to f32 and widened again, so both attention paths get the same factor; for d = 64
  // it is exactly 0.125.
  const double scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(d)));
  QIRO_TRY(q, tensor::transpose(q4, 1, 2));
  QIRO_TRY(k, tensor::transpose(k4, 1, 2));
  QIRO_TRY(v, tensor::transpose(qkv.v, 1, 2));
  Tensor out;
  if (use_flash_attention) {
    QIRO_TRY(o, tensor::attention(q, k, v, {.scale = scale}));
    out = std::move(o);
  } else {
    QIRO_TRY(o, plain_attention(q, k, v, scale));
    out = std::move(o);
  }
  // Moves the heads back behind the tokens, so that the reshape joins the heads of one token and
  // not tokens of one head.
  QIRO_TRY(back, tensor::transpose(out, 1, 2));
  return tensor::reshape(back, {b, t, hidden});
}

Result<std::pair<Tensor, Tensor>> joint_attention(const Qkv& ctx, const Qkv& x, int64_t heads,
                                                  bool use_flash_attention) {
  // Context tokens come first in all three, and the split below relies on that order. With 154
  // context and 4096 x tokens, rows 0 to 153 go back to the context and the next 4096 to x.
  QIRO_TRY(q, tensor::cat({ctx.q, x.q}, 1));
  QIRO_TRY(k, tensor::cat({ctx.k, x.k}, 1));
  QIRO_TRY(v, tensor::cat({ctx.v, x.v}, 1));
  // Both lengths are read before q is moved into the Qkv below.
  const int64_t total = q.dim(1);
  const int64_t lc = ctx.q.dim(1);
  QIRO_TRY(a, head_attention(Qkv{std::move(q), std::move(k), std::move(v)}, heads, use_flash_attention));
  QIRO_TRY(ctx_part, tensor::narrow(a, 1, 0, lc));
  QIRO_TRY(x_part, tensor::narrow(a, 1, lc, total - lc));
  return std::pair{std::move(ctx_part), std::move(x_part)};
}

namespace {

Result<std::pair<Tensor, Tensor>> layer_forward(const PlainJointBlock& b, const Tensor& ctx, const Tensor& x,
                                                const Tensor& c) {
  // Both streams must finish their first half before the attention, since each one attends to the
  // tokens of both. The second halves are then independent, and each takes its own part of the
  // output, its original tokens and its own modulation.
  QIRO_TRY(cp, pre_attention(b.context_block, ctx, c));
  QIRO_TRY(xp, pre_attention(b.x_block, x, c));
  QIRO_TRY(att, joint_attention(cp.qkv, xp.qkv, b.heads, b.use_flash_attention));
  QIRO_TRY(ctx_new, post_attention(b.context_block, att.first, ctx, cp.mod));
  QIRO_TRY(x_new, post_attention(b.x_block, att.second, x, xp.mod));
  return std::pair{std::move(ctx_new), std::move(x_new)};
}

Result<std::pair<Tensor, Tensor>> layer_forward(const DualAttentionJointBlock& b, const Tensor& ctx, const Tensor& x,
                                                const Tensor& c) {
  QIRO_TRY(cp, pre_attention(b.context_block, ctx, c));
  QIRO_TRY(xp, pre_attention(b.x_block, x, c));
  QIRO_TRY(att, joint_attention(cp.qkv, xp.qkv, b.heads, b.use_flash_attention));
  // The second attention covers x tokens alone, using the q, k and v made for it, and does not see
  // the context.
  QIRO_TRY(att2, head_attention(xp.qkv2, b.heads, b.use_flash_attention));
  QIRO_TRY(ctx_new, post_attention(b.context_block, att.first, ctx, cp.mod));
  QIRO_TRY(x_new, post_attention(b.x_block, att.second, att2, x, xp.mod));
  return std::pair{std::move(ctx_new), std::move(x_new)};
}

}  // namespace

Result<std::pair<Tensor, Tensor>> joint_block_forward(const JointBlock& b, const Tensor& ctx, const Tensor& x,
                                                      const Tensor& c) {
  // The variant picks the layer_forward overload at run time, so a new block type in JointBlock
  // needs an overload of its own to compile.
  return std::visit([&](const auto& layer) { return layer_forward(layer, ctx, x, c); }, b);
}

Result<Tensor> final_joint_block_forward(const FinalJointBlock& b, const Tensor& ctx, const Tensor& x,
                                         const Tensor& c) {
  QIRO_TRY(ctx_qkv, pre_attention(b.context_block, ctx, c));
  QIRO_TRY(xp, pre_attention(b.x_block, x, c));
  QIRO_TRY(att, joint_attention(ctx_qkv, xp.qkv, b.heads, b.use_flash_attention));
  // att.first, the context's share, is dropped: no later block would read it.
  return post_attention(b.x_block, att.second, x, xp.mod);
}

Result<Tensor> cropped_position_table(const PositionEmbedder& e, int64_t h, int64_t w) {
  const int64_t hp = (h + 1) / e.patch, wp = (w + 1) / e.patch;
  if (hp > e.grid || wp > e.grid) return tensor::make_error("Input size is too large for the position embedding");
  // Centres the window in the trained grid. A latent 128 high with patch 2 needs 64 rows; in a
  // grid of 192 the window starts at (192 - 64) / 2 = 64 and ends at row 127.
  const int64_t top = (e.grid - hp) / 2, left = (e.grid - wp) / 2;
  const int64_t hidden = e.table.dim(2);
  QIRO_TRY(grid, tensor::reshape(e.table, {1, e.grid, e.grid, hidden}));
  QIRO_TRY(rows, tensor::narrow(grid, 1, top, hp));
  QIRO_TRY(window, tensor::narrow(rows, 2, left, wp));
  // Flattened row by row to match the token order of the patch embedder; the leading 1 broadcasts
  // over the batch.
  return tensor::reshape(window, {1, hp * wp, hidden});
}

Result<Tensor> unpatchify(const Tensor& tokens, int64_t p, int64_t channels, int64_t h, int64_t w) {
  const int64_t hp = (h + 1) / p, wp = (w + 1) / p;
  const int64_t n = tokens.dim(0);
  QIRO_TRY(six, tensor::reshape(tokens, {n, hp, wp, p, p, channels}));
  // Puts channels first and each patch axis right behind its grid axis: (n, channels, hp, p, wp,
  // p). Only then does the reshape join neighbouring patches into continuous rows and columns.
  QIRO_TRY(permuted, tensor::permute(six, {0, 5, 1, 3, 2, 4}));
  QIRO_TRY(image, tensor::reshape(permuted, {n, channels, hp * p, wp * p}));
  // Trims the patch-aligned image to the requested size; an even h and w with patch 2 pass through
  // unchanged.
  QIRO_TRY(rows, tensor::narrow(image, 2, 0, h));
  return tensor::narrow(rows, 3, 0, w);
}

Result<Tensor> mmdit_forward(const MmditModel& m, const Tensor& x_in, const Tensor& t, const Tensor& y_in,
                             const Tensor& context_in) {
  // 16-bit activations would round after every operation of the CPU
  // kernels, which compute in f32 anyway: 16-bit inputs are widened once.
  const DType io = x_in.dtype();
  const DType compute = (io == DType::kF16 || io == DType::kBF16) ? DType::kF32 : io;
  if (x_in.rank() != 4) {
    return tensor::make_error("MMDiT: the latent must be (batch, channels, height, width), got " +
                              tensor::dims_text(x_in.shape()));
  }
  QIRO_TRY(x, tensor::to_dtype(x_in, compute));
  QIRO_TRY(y, tensor::to_dtype(y_in, compute));
  QIRO_TRY(context, tensor::to_dtype(context_in, compute));
  const int64_t h = x.dim(2), w = x.dim(3);
  QIRO_TRY(pos, cropped_position_table(m.pos_embed, h, w));
  // The table keeps the type it was loaded in, so the window is cast before it is added to the
  // patches.
  QIRO_TRY(pos_c, tensor::to_dtype(pos, compute));
  QIRO_TRY(patches, patch_embedder_forward(m.x_embedder, x));
  QIRO_TRY(x_tok0, tensor::add(patches, pos_c));
  QIRO_TRY(temb, timestep_embedder_forward(m.t_embedder, t, compute));
  QIRO_TRY(yemb, vector_embedder_forward(m.y_embedder, y));
  // Compared explicitly because the addition could otherwise broadcast: one timestep for a batch
  // of two would give (1, hidden) against (2, hidden). Callers pass one timestep for each batch
  // entry.
  if (temb.shape() != yemb.shape()) {
    return tensor::make_error(fmt::format("MMDiT: timestep embedding {} and pooled embedding {} differ",
                                          tensor::dims_text(temb.shape()), tensor::dims_text(yemb.shape())));
  }
  QIRO_TRY(c, tensor::add(temb, yemb));
  QIRO_TRY(ctx0, m.context_embedder.forward(context));
  Tensor ctx = std::move(ctx0);
  Tensor x_tok = std::move(x_tok0);
  for (const JointBlock& layer : m.stack.layers) {
    // Each layer reads both current streams and returns new ones, which replace the old only after
    // the call has finished.
    QIRO_TRY(next, joint_block_forward(layer, ctx, x_tok, c));
    ctx = std::move(next.first);
    x_tok = std::move(next.second);
  }
  QIRO_TRY(last, final_joint_block_forward(m.stack.final_block, ctx, x_tok, c));
  QIRO_TRY(out_tok, final_layer_forward(m.stack.final_layer, last, c));
  QIRO_TRY(image, unpatchify(out_tok, static_cast<int64_t>(m.config.patch_size),
                             static_cast<int64_t>(m.config.out_channels), h, w));
  // The narrowed image is a view into a larger layout, so it is made contiguous, then returned in
  // the type the latent came in.
  return tensor::to_dtype(tensor::contiguous(image), io);
}

}  // namespace qiro::models::mmdit
