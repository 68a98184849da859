// orvane_vad_dump: prints the speech ranges that the transcription's voice-activity step
// finds in a recording, as one line of JSON: [[start_ms,end_ms],...].
//
//   orvane_vad_dump <audio.wav> <vad_model.bin>
//
// The WAV file must be 16 kHz mono 32-bit float (the recorder's format); the model is the
// Silero file the desktop program keeps as ggml-silero-v5.1.2.bin. The same library
// routines as the transcription job read the file and run the detector. Exit status: 0
// after the result, 1 after the usage line, 101 after a failure report on standard error.
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/write.h"
#include "transcribe/archive.h"
#include "transcribe/vad.h"
#include "util/debug_text.h"
#include "util/unicode.h"

namespace {

using namespace orvane;

constexpr int kUsageExit = 1;
constexpr int kFailureExit = 101;

void write_all(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

int fail(std::string_view context, std::string_view error) {
  write_all(stderr, "Error: " + std::string(context) + ": " + util::debug_quoted(error) + "\n");
  return kFailureExit;
}

std::string ranges_json(std::span<const transcribe::SpeechRange> ranges) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& [first, second] : ranges) {
    w.begin_array();
    w.i64(first);
    w.i64(second);
    w.end_array();
  }
  w.end_array();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i)
    if (!util::is_valid_utf8(args[i]))
      return fail("arguments", "argument " + std::to_string(i + 1) + " is not valid UTF-8");
  if (args.size() < 2) {
    write_all(stderr, "Usage: orvane-vad-dump <audio.wav> <vad_model.bin>\n");
    return kUsageExit;
  }

  // A file cut short is reported here, not read as far as it goes as a recovery would.
  const auto samples = transcribe::read_wav_16k(std::string(args[0]), transcribe::CutShortData::refuse);
  if (!samples) return fail("read wav", samples.error());
  const auto gaps = transcribe::vad_silence_gaps(*samples, std::string(args[1]));
  if (!gaps) return fail("vad", gaps.error());
  const auto ranges = transcribe::speech_ranges_ms(samples->size(), *gaps);
  write_all(stdout, ranges_json(ranges) + "\n");
  return 0;
}
