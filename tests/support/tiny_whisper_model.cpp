/*
 * Assembles a complete model file as one byte string and can write it to disk.
 * make_tiny_whisper_model drives a Writer whose calls append to that string, so the order of the
 * calls is the file layout: header, mel filters, vocabulary, tensors. The random values come from
 * one generator seeded from the options, so adding or moving a random tensor changes the values of
 * those after it. write_tiny_whisper_model builds the same bytes and saves them.
 */
#include "support/tiny_whisper_model.h"

#include <ggml.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <string_view>
#include <vector>

namespace orvane::test {

namespace {

constexpr std::int32_t kVocab = 51864;      // English-only: the special tokens follow 50256
constexpr std::int32_t kTextTokens = 50257; // written entries; whisper.cpp names the rest
constexpr std::int32_t kAudioCtx = 1500;
constexpr std::int32_t kTextCtx = 448;
constexpr std::int32_t kMels = 80;
constexpr std::int32_t kFftBins = 201;
constexpr std::int32_t kLayers = 1;  // not 2: whisper.cpp takes 2 decoder layers for a distilled model

class Writer {
 public:
  Writer(const TinyWhisperOptions& o) : o_(o), rng_(o.seed) {}

  // Copies the integer in the machine's own byte order, as f32 does for floats; nothing here swaps
  // bytes.
  void i32(std::int32_t v) {
    char b[4];
    std::memcpy(b, &v, 4);
    out_.bytes.append(b, 4);
  }
  void f32(float v) {
    char b[4];
    std::memcpy(b, &v, 4);
    out_.bytes.append(b, 4);
  }
  // A string goes out as its length and then its bytes, with no terminator.
  void text(std::string_view s) {
    i32(std::int32_t(s.size()));
    out_.bytes.append(s);
  }
  float uniform(float scale) { return std::uniform_real_distribution<float>(-scale, scale)(rng_); }

  enum class Fill { random, ones, zeros };

  // A tensor of ne0 x ne1 x ne2 in ggml order; `half` stores it as the model's weight type.
  void tensor(const std::string& name, std::vector<std::int32_t> ne, bool half, Fill fill = Fill::random) {
    // Latched by the first tensor() call. Zero can mean "not set yet" because the header has
    // already filled the string by then, so the header, filters and vocabulary must all be written
    // before any tensor.
    if (out_.tensors_offset == 0) out_.tensors_offset = out_.bytes.size();
    // Both conditions are needed: biases, norms and the positional embeddings pass half = false
    // and stay f32 even when ftype is 1.
    const bool f16 = half && o_.ftype == 1;
    i32(std::int32_t(ne.size()));
    i32(std::int32_t(name.size()));
    i32(f16 ? GGML_TYPE_F16 : GGML_TYPE_F32);
    std::size_t n = 1;
    for (std::int32_t d : ne) {
      i32(d);
      n *= std::size_t(d);
    }
    out_.bytes.append(name);
    // The range shrinks with the first dimension, so sums over it do not grow with the model's
    // width: 32 gives about ±0.18, while a {1, s} convolution bias gets ±1.
    const float scale = 1.0f / std::sqrt(float(ne[0]));
    for (std::size_t i = 0; i < n; ++i) {
      const float v = fill == Fill::ones ? 1.0f : fill == Fill::zeros ? 0.0f : uniform(scale);
      if (f16) {
        // Two bytes per value here, four in the other branch. This must agree with the type tag
        // above, since the record carries no byte count and a reader derives the size from type
        // and dimensions.
        const ggml_fp16_t h = ggml_fp32_to_fp16(v);
        out_.bytes.append(reinterpret_cast<const char*>(&h), sizeof h);
      } else {
        f32(v);
      }
    }
  }

  // The tensors of one attention block (self or cross) under `prefix`.
  void attention(const std::string& prefix, const std::string& ln) {
    const std::int32_t s = o_.n_state;
    tensor(ln + ".weight", {s}, false, Fill::ones);
    tensor(ln + ".bias", {s}, false, Fill::zeros);
    tensor(prefix + ".query.weight", {s, s}, true);
    tensor(prefix + ".query.bias", {s}, false);
    // The key projection has a weight but no bias, as in Whisper itself; query, value and out have
    // both.
    tensor(prefix + ".key.weight", {s, s}, true);
    tensor(prefix + ".value.weight", {s, s}, true);
    tensor(prefix + ".value.bias", {s}, false);
    tensor(prefix + ".out.weight", {s, s}, true);
    tensor(prefix + ".out.bias", {s}, false);
  }

  // Widens the state four times and narrows it back. The input width comes first in ggml order, so
  // a state of 32 gives {32, 128} and then {128, 32}. Index 1 is missing from the names because
  // the activation between the two layers has no weights.
  void mlp(const std::string& block) {
    const std::int32_t s = o_.n_state;
    tensor(block + ".mlp_ln.weight", {s}, false, Fill::ones);
    tensor(block + ".mlp_ln.bias", {s}, false, Fill::zeros);
    tensor(block + ".mlp.0.weight", {s, 4 * s}, true);
    tensor(block + ".mlp.0.bias", {4 * s}, false);
    tensor(block + ".mlp.2.weight", {4 * s, s}, true);
    tensor(block + ".mlp.2.bias", {s}, false);
  }

  // Moves the bytes out, so it must be the last call on a Writer.
  TinyWhisperModel finish() { return std::move(out_); }

 private:
  const TinyWhisperOptions& o_;
  std::mt19937 rng_;
  TinyWhisperModel out_;
};

}  // namespace

TinyWhisperModel make_tiny_whisper_model(const TinyWhisperOptions& o) {
  Writer w(o);
  const std::int32_t s = o.n_state;
  w.i32(std::int32_t(GGML_FILE_MAGIC));
  // The order is fixed by the format and by the offsets in the header file: after the four magic
  // bytes, kVocab sits at 4, the encoder's n_head at 16 and ftype at 44.
  for (std::int32_t v : {kVocab, kAudioCtx, s, o.n_head, kLayers, kTextCtx, s, o.n_head, kLayers, kMels, o.ftype})
    w.i32(v);

  w.i32(kMels);
  w.i32(kFftBins);
  // The sum stays between 0 and 0.02, so no filter weight is negative.
  for (int i = 0; i < kMels * kFftBins; ++i) w.f32(0.01f + w.uniform(0.01f));

  // Text tokens like " w123"; id 220 is " ", as in the GPT-2 vocabulary.
  w.i32(kTextTokens);
  // A token's id is its position in this list, so each id must write exactly one entry. Without
  // the space token, id 220 gets an ordinary word instead of being skipped, which keeps the later
  // ids in place.
  for (std::int32_t i = 0; i < kTextTokens; ++i) {
    if (i == kTextTokens - 1)
      w.text("<|endoftext|>");
    else if (i == 220)
      w.text(o.space_token ? " " : " w220");
    else
      w.text(" w" + std::to_string(i));
  }

  w.tensor("encoder.positional_embedding", {s, kAudioCtx}, false);
  w.tensor("encoder.conv1.weight", {3, kMels, s}, true);
  w.tensor("encoder.conv1.bias", {1, s}, false);
  w.tensor("encoder.conv2.weight", {3, s, s}, true);
  w.tensor("encoder.conv2.bias", {1, s}, false);
  w.tensor("encoder.ln_post.weight", {s}, false, Writer::Fill::ones);
  w.tensor("encoder.ln_post.bias", {s}, false, Writer::Fill::zeros);
  for (int i = 0; i < kLayers; ++i) {
    const std::string block = "encoder.blocks." + std::to_string(i);
    w.mlp(block);
    w.attention(block + ".attn", block + ".attn_ln");
  }
  w.tensor("decoder.positional_embedding", {s, kTextCtx}, false);
  // Has a row for all 51864 ids, not just the 50257 written above, because the special tokens need
  // embeddings too.
  w.tensor("decoder.token_embedding.weight", {s, kVocab}, true);
  w.tensor("decoder.ln.weight", {s}, false, Writer::Fill::ones);
  w.tensor("decoder.ln.bias", {s}, false, Writer::Fill::zeros);
  for (int i = 0; i < kLayers; ++i) {
    const std::string block = "decoder.blocks." + std::to_string(i);
    w.mlp(block);
    w.attention(block + ".attn", block + ".attn_ln");
    w.attention(block + ".cross_attn", block + ".cross_attn_ln");
  }
  return w.finish();
}

std::expected<void, std::string> write_tiny_whisper_model(const std::filesystem::path& path,
                                                          const TinyWhisperOptions& options) {
  const TinyWhisperModel model = make_tiny_whisper_model(options);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // The flush brings out a write error still held back by buffering, which the stream's destructor
  // would swallow. A failure can leave a partial file at the path.
  if (!out.write(model.bytes.data(), std::streamsize(model.bytes.size())) || !out.flush())
    return std::unexpected("cannot write " + path.string());
  return {};
}

}  // namespace orvane::test
