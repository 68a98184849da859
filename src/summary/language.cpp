/*
 * Chooses the language code for a summary in resolve_summary_language. A fixed setting wins
 * outright; for "auto" a sample from the start of the transcript goes to the detector, and its
 * answer counts only above a confidence threshold. Each path that cannot decide ends in "en", and
 * each path logs its choice.
 */
#include "summary/language.h"

// CLD2's header uses printf-family declarations without including them.
#include <cstdio>
#include <cld2/public/compact_lang_det.h>


#include "summary/prompt.h"
#include "util/log.h"
#include "util/unicode.h"

namespace orvane::summary {
namespace {

constexpr std::size_t kSampleBytes = 500;
constexpr std::size_t kShortestSampled = 50;
constexpr double kConfident = 0.9;

// Both Chinese variants of CLD2 fall together into one value. Languages outside this list become
// `other`, which has no code and ends as "en".
DetectedLanguage from_cld2(CLD2::Language lang) {
  switch (lang) {
    case CLD2::ENGLISH: return DetectedLanguage::english;
    case CLD2::CHINESE:
    case CLD2::CHINESE_T: return DetectedLanguage::mandarin_chinese;
    case CLD2::SPANISH: return DetectedLanguage::spanish;
    case CLD2::PORTUGUESE: return DetectedLanguage::portuguese;
    case CLD2::ITALIAN: return DetectedLanguage::italian;
    case CLD2::FRENCH: return DetectedLanguage::french;
    case CLD2::GERMAN: return DetectedLanguage::german;
    case CLD2::JAPANESE: return DetectedLanguage::japanese;
    default: return DetectedLanguage::other;
  }
}

std::string two_decimals(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

}  // namespace

std::optional<Detection> detect_with_cld2(std::string_view text) {
  CLD2::Language top3[3];
  int percent3[3];
  int text_bytes = 0;
  bool reliable = false;
  // The `true` tells CLD2 that the text is plain and not HTML. The result is taken from top3[0]
  // rather than from the returned language, because percent3[0] is the share of that entry.
  const CLD2::Language lang = CLD2::DetectLanguageSummary(text.data(), static_cast<int>(text.size()), true, top3,
                                                          percent3, &text_bytes, &reliable);
  if (lang == CLD2::UNKNOWN_LANGUAGE || top3[0] == CLD2::UNKNOWN_LANGUAGE) return std::nullopt;
  double confidence = percent3[0] / 100.0;
  // With a share of 96 the confidence is 0.96 when reliable and 0.48 when not. Halving caps an
  // unreliable result at 0.5, below kConfident.
  if (!reliable) confidence /= 2;
  return Detection{from_cld2(top3[0]), CLD2::LanguageCode(top3[0]), confidence};
}

std::optional<std::string_view> language_code_for(DetectedLanguage language) {
  switch (language) {
    case DetectedLanguage::english: return "en";
    case DetectedLanguage::mandarin_chinese: return "zh";
    case DetectedLanguage::spanish: return "es";
    case DetectedLanguage::portuguese: return "pt";
    case DetectedLanguage::italian: return "it";
    case DetectedLanguage::french: return "fr";
    case DetectedLanguage::german: return "de";
    case DetectedLanguage::japanese: return "ja";
    case DetectedLanguage::other: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::size_t> language_sample_end(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // For 600 bytes the limit is 500, for 120 bytes it is 119, the last valid index. Stepping back
  // to a character's start keeps a multi-byte character from being cut in two.
  return util::char_boundary_before(text, std::min(kSampleBytes, text.size() - 1));
}

std::string resolve_summary_language(std::string_view setting, std::string_view labelled_transcript,
                                     const LanguageDetector& detector) {
  if (setting != "auto") {
    util::log_line("[summary] language: setting=" + std::string(setting) + " final=" + std::string(setting));
    return std::string(setting);
  }
  // Also guarantees a non-empty text for the dereference of language_sample_end below.
  if (labelled_transcript.size() < kShortestSampled) {
    util::log_line("[summary] language: setting=auto sample_too_short final=en");
    return "en";
  }
  const std::string_view sample = labelled_transcript.substr(0, *language_sample_end(labelled_transcript));
  // Calling an empty std::function would throw, so a missing detector counts as no detection.
  const std::optional<Detection> found = detector ? detector(sample) : std::nullopt;
  // The comparison is strict: 0.90 falls through to "en", 0.91 is accepted.
  if (found && found->confidence > kConfident) {
    const std::string code(language_code_for(found->language).value_or("en"));
    util::log_line("[summary] language: setting=auto detected=" + found->short_name +
                   " confidence=" + two_decimals(found->confidence) + " final=" + code);
    return code;
  }
  util::log_line("[summary] language: setting=auto detected=" + (found ? found->short_name : std::string("none")) +
                 " (low confidence or none) final=en");
  return "en";
}

}  // namespace orvane::summary
