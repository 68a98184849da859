/*
 * Turns the microphone holders and window titles into a call name, and into the decision that a
 * call is over. Naming keeps no state: rules run in a fixed sequence over titles lower-cased once
 * beforehand. The end decision rests on a tracker the caller owns and passes in each time, so a
 * result depends on what earlier calls stored there. The two list updates edit the caller's
 * vectors in place and return whether anything changed.
 */
#include "detect/mic_activity.h"

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "capture/call_apps.h"
#include "util/unicode.h"

namespace orvane::detect {

namespace {

bool is_meet_code(std::string_view token) {
  // Three parts of 3, 4 and 3 letters; an empty part (leading, trailing or doubled '-')
  // has the wrong length and fails like any other.
  static constexpr std::size_t kParts[] = {3, 4, 3};
  std::size_t part = 0;
  std::size_t start = 0;
  // Runs one step past the last character, so the end of the token closes the final part just as a
  // '-' would. For "abc-defg-hij" parts close at i = 3, 8 and 12, with lengths 3, 4 and 3.
  for (std::size_t i = 0; i <= token.size(); ++i) {
    if (i < token.size() && token[i] != '-') continue;
    // The test for a fourth part comes first; it keeps kParts[part] within the array.
    if (part == 3 || i - start != kParts[part]) return false;
    ++part;
    start = i + 1;
  }
  return part == 3;
}

// Whether one of the programs holding the microphone is a web browser.
bool a_browser_holds(std::span<const std::string> app_ids) {
  return std::ranges::any_of(app_ids,
                             [](const std::string& id) { return capture::browser_display_name(id).has_value(); });
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only A-Z is folded, so the bytes of "É" and "é" still differ.
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string lower_case(std::string_view text) {
  const std::string valid = util::to_valid_utf8(text);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
  // The root locale keeps the result independent of the user's language; Turkish rules would turn
  // "I" into a dotless "ı" and the ASCII patterns would miss.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool has_meet_code(std::string_view lowered_title) {
  std::size_t i = 0;
  while (i < lowered_title.size()) {
    auto in_token = [&](char c) { return (c >= 'a' && c <= 'z') || c == '-'; };
    if (!in_token(lowered_title[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < lowered_title.size() && in_token(lowered_title[i])) ++i;
    // The whole run is tested, so "abc-defg-hijk" is no code although it begins like one.
    if (is_meet_code(lowered_title.substr(start, i - start))) return true;
  }
  return false;
}

std::optional<std::string> match_meeting_host(std::span<const std::string> app_ids,
                                              std::span<const std::string> titles) {
  for (const auto& id : app_ids)
    if (auto name = capture::chat_app_display_name(id)) return std::string(*name);

  const bool browser_holds = a_browser_holds(app_ids);
  std::vector<std::string> lowered;
  lowered.reserve(titles.size());
  for (const auto& t : titles) lowered.push_back(lower_case(t));
  // The bare word is enough only while a browser holds the microphone; otherwise a title must
  // match one of the patterns below.
  if (browser_holds && std::ranges::any_of(lowered, [](const std::string& t) {
        return t.find("whatsapp") != std::string::npos;
      }))
    return "WhatsApp";

  // The table is the outer loop, so an earlier row wins over an earlier holder.
  for (const auto& row : capture::meeting_apps) {
    for (const auto& id : app_ids)
      if (std::string_view(id).starts_with(row.app_id_prefix)) return std::string(row.display_name);
  }

  // Titles are the outer loop: the topmost title that fits wins, even when a lower one matches an
  // earlier pattern.
  for (const auto& title : lowered) {
    for (const auto& pattern : call_title_patterns)
      if (title.find(pattern.text) != std::string::npos) return std::string(pattern.display_name);
    if (has_meet_code(title)) return "Google Meet";
  }

  for (const auto& id : app_ids)
    if (auto name = capture::browser_display_name(id)) return std::string(*name);
  return std::nullopt;
}

bool is_call_end_host(std::string_view app_id) {
  return capture::meeting_app_display_name(app_id).has_value() ||
         capture::chat_app_display_name(app_id).has_value();
}

std::optional<CallEnd> update_call_end_tracker(CallEndTracker& tracker, std::span<const std::string> app_ids,
                                               std::int64_t now_ms) {
  // Hosts are collected even after the end was reported, so they are known if the tracker is
  // restarted.
  for (const auto& id : app_ids)
    if (is_call_end_host(id) && std::ranges::find(tracker.hosts, id) == tracker.hosts.end())
      tracker.hosts.push_back(id);
  if (tracker.hosts.empty() || tracker.fired) return std::nullopt;

  const bool host_holds = std::ranges::any_of(
      tracker.hosts, [&](const std::string& h) { return std::ranges::find(app_ids, h) != app_ids.end(); });
  const bool browser_holds = a_browser_holds(app_ids);
  if (!host_holds && browser_holds) {
    // The hosts let go while a browser goes on with the microphone: they were a voice note
    // or a short call beside the browser's, not the call recorded. Forgotten, so that the
    // browser's own release later ends nothing either.
    tracker.hosts.clear();
    tracker.released_since_ms.reset();
    return std::nullopt;
  }
  // While a host holds the microphone the mark moves forward with each call, so it ends up at the
  // last time a host was seen. The second test keeps the dereference below valid.
  if (host_holds || !tracker.released_since_ms) {
    tracker.released_since_ms = now_ms;
    return std::nullopt;
  }
  // A time earlier than the mark counts as no time elapsed. With the mark at 10000, a call at
  // 24999 gives 14999 and waits; one at 25000 reports the end.
  const std::int64_t elapsed = std::max<std::int64_t>(now_ms - *tracker.released_since_ms, 0);
  if (elapsed < kCallEndAfterMs) return std::nullopt;

  tracker.fired = true;
  for (const auto& h : tracker.hosts)
    if (auto name = capture::meeting_app_display_name(h)) return CallEnd{std::string(*name)};
  // Only chat applications were among the hosts, so the end carries no name.
  return CallEnd{};
}

bool push_if_changed(std::vector<records::MicPoint>& timeline, std::int64_t t,
                     std::optional<std::vector<std::string>> open) {
  if (open) {
    // Sorting must come first, since unique drops only neighbouring equals: Bo, Al, Bo becomes Al,
    // Bo.
    std::ranges::sort(*open);
    const auto dup = std::ranges::unique(*open);
    open->erase(dup.begin(), dup.end());
  }
  // None and an empty list compare unequal, so a change between them adds a point.
  if (!timeline.empty() && timeline.back().open == open) return false;
  timeline.push_back({t, std::move(open)});
  return true;
}

bool merge_participants(std::vector<records::Participant>& stored,
                        std::span<const records::Participant> incoming) {
  bool changed = false;
  for (const auto& p : incoming) {
    // A name that is not UTF-8 cannot be trimmed as text; it is kept out like a blank one.
    const auto trimmed = util::trim_white_space(p.name);
    if (!trimmed || trimmed->empty()) continue;
    // Searches the entries added in this call too, so a name repeated in `incoming` is stored
    // once.
    auto found = std::ranges::find_if(stored, [&](const records::Participant& s) { return ascii_iequal(s.name, *trimmed); });
    if (found == stored.end()) {
      stored.push_back({std::string(*trimmed), p.self});
      changed = true;
    } else if (!found->self && p.self) {
      found->self = p.self;
      changed = true;
    }
  }
  // Runs over the whole list after the merge, so entries stored earlier are settled as well.
  if (std::ranges::any_of(stored, [](const records::Participant& s) { return s.self == true; })) {
    for (auto& s : stored)
      if (!s.self) {
        s.self = false;
        changed = true;
      }
  }
  return changed;
}

}  // namespace orvane::detect
