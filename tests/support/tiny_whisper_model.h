// A whisper model with random weights, small enough to write in milliseconds and to run
// through whisper.cpp's real loading and inference code in about a second per chunk.
// What it transcribes is noise; tests use it for the plumbing around the library
// (loading, states, segments, times, progress), never for the text.
//
// The layout is whisper.cpp's ggml format: magic, eleven header integers, mel filters,
// vocabulary, then tensor records (dimension count, name length, type, dimensions, name,
// data). Weights are f16 (the CPU backend aborts on f32 convolution weights), the
// vocabulary size is the English model's 51864, and the vocabulary holds the " " token
// that whisper.cpp's blank suppression looks up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace orvane::test {

struct TinyWhisperOptions {
  std::uint32_t seed = 1;
  std::int32_t n_state = 32;  // width of both encoder and decoder
  std::int32_t n_head = 2;    // heads of both
  std::int32_t ftype = 1;     // 1: f16 weights; 0: f32 (only for testing its refusal)
  bool space_token = true;    // false: a vocabulary without " "
};

struct TinyWhisperModel {
  std::string bytes;
  std::size_t tensors_offset = 0;  // where the first tensor record starts
};

// Byte offsets of the header integers, for tests that damage a model.
inline constexpr std::size_t kWhisperNVocabOffset = 4;
inline constexpr std::size_t kWhisperAudioHeadOffset = 16;
inline constexpr std::size_t kWhisperFtypeOffset = 44;

TinyWhisperModel make_tiny_whisper_model(const TinyWhisperOptions& options = {});

// Writes make_tiny_whisper_model(options) to `path`.
std::expected<void, std::string> write_tiny_whisper_model(const std::filesystem::path& path,
                                                          const TinyWhisperOptions& options = {});

}  // namespace orvane::test
