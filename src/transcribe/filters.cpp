/*
 * Sorts transcribed segments with a fixed chain of rules, then compares microphone text with the
 * remote side's words. For one call, filter_segments passes each non-empty segment through judge
 * in input order, since the last two rules look back at what has been kept so far. FilterState
 * holds that history and changes only when a segment is kept. Texts are compared lower-cased,
 * while the stored text keeps its own case. split_bleed needs no such state: it compares word sets
 * of segments that lie close in time.
 */
#include "transcribe/filters.h"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <set>

#include "util/log.h"
#include "util/unicode.h"

namespace orvane::transcribe {
namespace {

// ---- Unicode text helpers ------------------------------------------------------------
// Texts from the cloud are valid UTF-8; local inference can split a character between
// tokens. An ill-formed sequence is treated as one U+FFFD character for classification,
// while the bytes themselves are kept in every text we return.

using util::for_each_code_point;
using util::split_words;

// U+FFFD is neither alphabetic nor a number, so ill-formed bytes never count as letters or digits.
bool is_alphanumeric(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string letters_and_digits(std::string_view text) {
  std::string out;
  for_each_code_point(text, [&](UChar32 c, std::size_t begin, std::size_t end) {
    if (is_alphanumeric(c)) out.append(text.substr(begin, end - begin));
  });
  return out;
}

struct CaseMapDeleter {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

// Full Unicode lower-casing of the whole text (root locale, final sigma in context).
std::string lower(std::string_view text) {
  // One case map per thread, opened on first use and then reused without locking. If it cannot be
  // opened it stays null, and every later call on that thread returns the text in its own case.
  thread_local std::unique_ptr<UCaseMap, CaseMapDeleter> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    return std::unique_ptr<UCaseMap, CaseMapDeleter>(ucasemap_open("", U_FOLD_CASE_DEFAULT, &status));
  }();
  const std::string valid = util::is_valid_utf8(text) ? std::string(text) : util::to_valid_utf8(text);
  if (!map || valid.empty()) return valid;
  std::string out(valid.size() + 16, '\0');
  // Lower-casing can lengthen a text: 'İ' takes 2 bytes and its lower case 3. Twenty of them are
  // 40 bytes, so the buffer has 56 but 60 are needed; the first pass then only reports the length,
  // and the second one writes into a buffer of exactly that size.
  for (int pass = 0; pass < 2; ++pass) {
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<std::int32_t>(out.size()),
                                                valid.data(), static_cast<std::int32_t>(valid.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(status)) return valid;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return valid;
}

std::vector<UChar32> code_points(std::string_view text) {
  std::vector<UChar32> out;
  for_each_code_point(text, [&](UChar32 c, std::size_t, std::size_t) { out.push_back(c); });
  return out;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for_each_code_point(text, [&](UChar32, std::size_t, std::size_t) { ++n; });
  return n;
}

// ---- The rules -----------------------------------------------------------------------

constexpr double kNoSpeechMax = 0.85;
constexpr double kCompressionMax = 2.4;
constexpr double kLogprobMin = -0.7;
constexpr std::int64_t kSpeechMarginMs = 1000;
constexpr std::int64_t kSilenceOverlapMaxMs = 1499;
constexpr double kSilenceRatio = 0.3;
constexpr std::size_t kSparseMaxWords = 3;
constexpr std::int64_t kSparseMinMs = 6000;
constexpr std::size_t kLongestPhrase = 12;
constexpr std::size_t kWindowSize = 8;
constexpr std::size_t kWindowMaxBytes = 20;

bool bad_metrics(const records::CloudSegment& s) {
  // Comparisons with NaN are false, so an undefined value never filters.
  return s.no_speech_prob > kNoSpeechMax || (s.compression_ratio > kCompressionMax && s.avg_logprob < kLogprobMin);
}

// Each range is widened by a second on both sides. A segment at 10000..16000 with speech at
// 16500..18000 overlaps by 500 ms, a share of 0.08, and counts as silence. Both limits must be
// undercut: 1400 ms of a 4000 ms segment is a share of 0.35 and stays. An empty list of ranges
// puts every segment of positive duration outside speech, unlike a missing list, for which judge
// skips this rule.
bool outside_speech(const records::CloudSegment& s, const std::vector<std::pair<std::int64_t, std::int64_t>>& ranges) {
  const std::int64_t duration = s.end_ms - s.start_ms;
  if (duration <= 0) return false;
  std::int64_t overlap = 0;
  for (const auto& [start, end] : ranges) {
    const std::int64_t from = std::max(s.start_ms, start - kSpeechMarginMs);
    const std::int64_t to = std::min(s.end_ms, end + kSpeechMarginMs);
    if (to > from) overlap += to - from;
    if (overlap >= duration) break;
  }
  // Widened ranges can overlap each other and add the same time twice, so the sum is capped at the
  // segment's own length.
  overlap = std::min(overlap, duration);
  return overlap <= kSilenceOverlapMaxMs &&
         static_cast<double>(overlap) / static_cast<double>(duration) < kSilenceRatio;
}

// Nothing but one letter or digit, possibly repeated, in any case ('A.', '1', 'mm').
bool too_short(std::string_view text) {
  const std::string alnum = letters_and_digits(text);
  // Punctuation alone ("...") leaves nothing here and counts as too short.
  if (alnum.empty()) return true;
  std::optional<std::string> first;
  bool same = true;
  for_each_code_point(alnum, [&](UChar32, std::size_t begin, std::size_t end) {
    if (!same) return;
    std::string one = lower(std::string_view(alnum).substr(begin, end - begin));
    if (!first) first = std::move(one);
    else same = one == *first;
  });
  return same;
}

// Takes at least five equal characters: "Aaaaa" matches, "aaaa" does not, nor does "aaaaa!",
// because punctuation is compared too. The size test comes first and so guards chars[0] for an
// empty word.
bool one_char_stretched(std::string_view word) {
  const std::vector<UChar32> chars = code_points(lower(word));
  return chars.size() > 4 && std::all_of(chars.begin(), chars.end(), [&](UChar32 c) { return c == chars[0]; });
}

// Marks the words that repeat a phrase of 1..12 words standing three or more times in a
// row; only the first copy stays. Longer phrases go first.
std::vector<bool> repeat_free(const std::vector<std::string>& lowered) {
  const std::size_t n = lowered.size();
  std::vector<bool> keep(n, true);
  for (std::size_t len = kLongestPhrase; len >= 1; --len) {
    if (n < 3 * len) continue;
    std::size_t i = 0;
    while (i + 3 * len <= n) {
      if (!keep[i]) {
        ++i;
        continue;
      }
      std::size_t count = 1;
      std::size_t j = i + len;
      // Compares the words without looking at `keep`, so a shorter phrase can shrink what a longer
      // one left. For six times "x", length 2 keeps the first two words; length 1 then still
      // counts six copies and keeps one.
      while (j + len <= n && std::equal(lowered.begin() + i, lowered.begin() + i + len, lowered.begin() + j)) {
        ++count;
        j += len;
      }
      if (count >= 3) {
        for (std::size_t k = i + len; k < j; ++k) keep[k] = false;
        i = j;
      } else {
        ++i;
      }
    }
  }
  return keep;
}

enum class Verdict { keep, metrics, silence, sparse, bracket, short_text, collapse, dedup, window };

struct Counters {
  std::size_t metrics = 0, silence = 0, sparse = 0, bracket = 0, short_text = 0, collapse = 0, dedup = 0,
              window = 0;

  void count(Verdict v) {
    switch (v) {
      case Verdict::metrics: ++metrics; break;
      case Verdict::silence: ++silence; break;
      case Verdict::sparse: ++sparse; break;
      case Verdict::bracket: ++bracket; break;
      case Verdict::short_text: ++short_text; break;
      case Verdict::collapse: ++collapse; break;
      case Verdict::dedup: ++dedup; break;
      case Verdict::window: ++window; break;
      case Verdict::keep: break;
    }
  }
};

// The state one filter_segments call carries from segment to segment.
struct FilterState {
  std::string previous_lower;        // lower-cased text of the last kept segment
  std::deque<std::string> window;    // lower-cased texts of the last eight kept segments
};

// Decides one segment; for a kept one `out_text` is its repeat-free text.
Verdict judge(const records::CloudSegment& s,
              const std::optional<std::vector<std::pair<std::int64_t, std::int64_t>>>& ranges,
              const FilterState& state, std::string& out_text) {
  // The first rule that matches names the verdict, so the order of the checks decides which
  // counter rises. The text must not be empty, because the bracket rule reads its first character.
  const std::int64_t duration = s.end_ms - s.start_ms;
  if (bad_metrics(s)) return Verdict::metrics;
  if (ranges && outside_speech(s, *ranges)) return Verdict::silence;
  const std::vector<std::string_view> words = split_words(s.text);
  if (words.size() <= kSparseMaxWords && duration >= kSparseMinMs) return Verdict::sparse;
  if (s.text.front() == '(' || s.text.front() == '[') return Verdict::bracket;
  if (too_short(s.text)) return Verdict::short_text;

  if (std::any_of(words.begin(), words.end(), one_char_stretched)) return Verdict::collapse;
  const std::size_t n = words.size();
  std::string text;
  // Up to three words stay exactly as they came, even "no no no". Longer texts are rebuilt from
  // the kept words with single spaces between them.
  if (n < 4) {
    text = s.text;
  } else {
    std::vector<std::string> lowered;
    lowered.reserve(n);
    // Punctuation stays on these words, so "No, no, no, no." has three equal words and a different
    // last one, and becomes "No, no.".
    for (std::string_view w : words) lowered.push_back(lower(w));
    if (n >= 30) {
      std::set<std::string> distinct;
      for (const std::string& w : lowered) {
        std::string alnum = letters_and_digits(w);
        if (!alnum.empty()) distinct.insert(std::move(alnum));
      }
      // With 40 words, 9 distinct ones collapse the segment and 10 do not. Words without a letter
      // or digit count in n but not among the distinct ones.
      if (static_cast<double>(n) * 0.25 > static_cast<double>(distinct.size())) return Verdict::collapse;
    }
    const std::vector<bool> keep = repeat_free(lowered);
    for (std::size_t k = 0; k < n; ++k) {
      if (!keep[k]) continue;
      if (!text.empty()) text += ' ';
      text.append(words[k]);
    }
    // Drops a segment that keeps less than 30 % of its characters: "yeah" ten times is 49
    // characters, of which 4 are left, and 40 < 147.
    if (char_count(text) * 10 < char_count(s.text) * 3) return Verdict::collapse;
  }

  const std::string text_lower = lower(text);
  if (text_lower == state.previous_lower) return Verdict::dedup;
  // Catches short phrases that return with other text in between, which the dedup rule misses: the
  // third copy falls when two are among the last eight kept. The limit is in bytes of UTF-8, so
  // scripts with longer encodings reach it with fewer letters.
  if (text_lower.size() < kWindowMaxBytes &&
      std::count(state.window.begin(), state.window.end(), text_lower) >= 2) {
    return Verdict::window;
  }
  out_text = std::move(text);
  return Verdict::keep;
}

}  // namespace

std::vector<std::string> segment_words(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view word : split_words(text)) {
    std::string alnum = letters_and_digits(word);
    if (!alnum.empty()) out.push_back(lower(alnum));
  }
  return out;
}

FilterResult filter_segments(std::vector<records::CloudSegment> segments, std::string_view speaker,
                             const std::optional<std::vector<std::pair<std::int64_t, std::int64_t>>>& speech_ranges) {
  FilterResult result;
  FilterState state;
  Counters counters;
  const std::size_t raw = segments.size();
  for (records::CloudSegment& s : segments) {
    // An empty text lands in neither list and in no counter, but is still part of `raw` in the log
    // line.
    if (s.text.empty()) continue;
    std::string text;
    const Verdict verdict = judge(s, speech_ranges, state, text);
    if (verdict != Verdict::keep) {
      counters.count(verdict);
      // `state` is left alone here, so a repeat is still recognised when only filtered segments
      // stand between the two copies.
      result.filtered.push_back({std::move(s.text), std::string(speaker), s.start_ms, s.end_ms});
      continue;
    }
    std::string text_lower = lower(text);
    state.previous_lower = text_lower;
    state.window.push_back(std::move(text_lower));
    if (state.window.size() > kWindowSize) state.window.pop_front();
    result.kept.push_back({std::move(text), std::string(speaker), s.start_ms, s.end_ms});
  }
  util::log_line("[transcribe/worker] filter[" + std::string(speaker) + "]: raw=" + std::to_string(raw) +
                 " kept=" + std::to_string(result.kept.size()) +
                 " | filtered: metrics=" + std::to_string(counters.metrics) +
                 " silence=" + std::to_string(counters.silence) + " sparse=" + std::to_string(counters.sparse) +
                 " bracket=" + std::to_string(counters.bracket) + " short=" + std::to_string(counters.short_text) +
                 " collapse=" + std::to_string(counters.collapse) + " dedup=" + std::to_string(counters.dedup) +
                 " window=" + std::to_string(counters.window));
  return result;
}

BleedResult split_bleed(std::vector<LabelledSegment> mic, const std::vector<LabelledSegment>& sys) {
  constexpr std::size_t kMinWords = 3;
  constexpr std::int64_t kNearMs = 5000;
  constexpr double kSharedShare = 0.7;

  struct Other {
    std::vector<std::string> words;
    std::int64_t start_ms;
    std::int64_t end_ms;
  };
  std::vector<Other> others;
  others.reserve(sys.size());
  for (const LabelledSegment& o : sys) others.push_back({segment_words(o.text), o.start_ms, o.end_ms});

  BleedResult result;
  for (LabelledSegment& m : mic) {
    const std::vector<std::string> a = segment_words(m.text);
    bool bled = false;
    if (a.size() >= kMinWords) {
      std::optional<std::set<std::string>> set_a;
      for (const Other& o : others) {
        // The gap may be exactly five seconds: a microphone segment starting at 20000 is compared
        // with a remote one ending at 15000, but not with one ending at 14999.
        if (o.words.size() < kMinWords || m.start_ms > o.end_ms + kNearMs || m.end_ms < o.start_ms - kNearMs) continue;
        if (!set_a) set_a.emplace(a.begin(), a.end());
        const std::set<std::string> set_b(o.words.begin(), o.words.end());
        std::size_t shared = 0;
        for (const std::string& w : *set_a) shared += set_b.count(w);
        const double smaller = static_cast<double>(std::min(set_a->size(), set_b.size()));
        // The share is taken of the smaller set, so a short echo of a long remote sentence is
        // found: 3 of 4 distinct words give 0.75 and count as bleed. Both lists have at least
        // three words here, so neither set is empty and the divisor is not zero.
        if (static_cast<double>(shared) / smaller >= kSharedShare) {
          bled = true;
          break;
        }
      }
    }
    (bled ? result.bleed : result.kept).push_back(std::move(m));
  }
  return result;
}

// A failed event is neither logged nor retried, and the caller is not told.
void send_capture_event(const ipc::ChannelPtr& channel, const records::CaptureEvent& event) {
  if (!channel) return;
  try {
    channel->send(records::write_capture_event(event));
  } catch (...) {
    // A page that is gone or a message that cannot be written must not stop the job.
  }
}

}  // namespace orvane::transcribe
