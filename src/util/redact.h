// Text that came from another service made fit for a log line or an error text: secrets
// that it may echo (provider keys, tokens) replaced, and its length capped, so that a
// backend answer can neither leak a key into the log nor flood it.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace orvane::util {

inline constexpr std::string_view kRedacted = "[redacted]";

// The most of an answer's body that a log line or an error text carries.
inline constexpr std::size_t kBodyTextCap = 512;

// `text` with every OpenAI key ("sk-..."), Google API key ("AIza...") and JWT ("eyJ...")
// replaced by kRedacted, and so every occurrence of each non-empty text of `known`.
std::string redact_secrets(std::string_view text, std::span<const std::string_view> known = {});

// redact_secrets, then cut to kBodyTextCap bytes on a UTF-8 character boundary ("…" marks
// a cut).
std::string body_for_text(std::string_view text, std::span<const std::string_view> known = {});

}  // namespace orvane::util
