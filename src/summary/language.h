// The language a summary is written in: the language setting, or for "auto" the language
// detected in the first 500 bytes of the transcript, "en" when the detector is unsure.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::summary {

// The languages the summary can be asked for by detection.
enum class DetectedLanguage { english, mandarin_chinese, spanish, portuguese, italian, french, german, japanese, other };

struct Detection {
  DetectedLanguage language = DetectedLanguage::other;
  std::string short_name;  // the detector's own name of it, for the log
  double confidence = 0;   // 0 to 1
};

// A text in, a language with its confidence out, or nothing.
using LanguageDetector = std::function<std::optional<Detection>(std::string_view text)>;

// The detector of this program, over CLD2. CLD2 gives the share of the text in its top
// language and a reliability verdict: the confidence is that share, halved when CLD2
// does not call the result reliable.
std::optional<Detection> detect_with_cld2(std::string_view text);

// The code of a detected language ("en", "zh", "es", "pt", "it", "fr", "de", "ja").
std::optional<std::string_view> language_code_for(DetectedLanguage language);

// The start of the last character that starts at or before byte 500; none for "".
std::optional<std::size_t> language_sample_end(std::string_view text);

// The language of the summary for a setting and the labelled (uncapped) transcript, and
// logs how it was chosen.
std::string resolve_summary_language(std::string_view setting, std::string_view labelled_transcript,
                                     const LanguageDetector& detector);

}  // namespace orvane::summary
