/*
 * Replaces secrets in two passes and, for bounded output, cuts the result. The caller's known
 * strings go first, by plain search; a left-to-right scan then looks for fixed prefixes followed
 * by a long enough run of token characters. Cutting comes last, since a secret shortened
 * beforehand could miss its known text or its minimum length and stay readable.
 */
#include "util/redact.h"

#include "util/unicode.h"

namespace orvane::util {
namespace {

bool token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The shapes of the secrets a provider or the backend may echo in an error.
struct SecretShape {
  std::string_view prefix;
  std::size_t min_tail;
  bool dots;  // a JWT's segments are joined by dots
};
constexpr SecretShape kSecretShapes[] = {{"sk-", 16, false}, {"AIza", 20, false}, {"eyJ", 16, true}};

std::string replace_known(std::string_view text, std::span<const std::string_view> known) {
  std::string out(text);
  for (std::string_view secret : known) {
    if (secret.empty()) continue;
    // The search resumes behind the inserted marker, so a known text that occurs inside the marker
    // itself cannot loop forever.
    for (std::size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + kRedacted.size()))
      out.replace(at, secret.size(), kRedacted);
  }
  return out;
}

}  // namespace

std::string redact_secrets(std::string_view input, std::span<const std::string_view> known) {
  const std::string text = replace_known(input, known);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    // A prefix counts only where a token begins: the "sk-" inside "task-" follows a letter and is
    // left alone.
    if (i == 0 || !token_char(text[i - 1])) {
      for (const SecretShape& shape : kSecretShapes) {
        if (!std::string_view(text).substr(i).starts_with(shape.prefix)) continue;
        std::size_t end = i + shape.prefix.size();
        while (end < text.size() && (token_char(text[end]) || (shape.dots && text[end] == '.'))) ++end;
        if (end - i - shape.prefix.size() < shape.min_tail) continue;
        out += kRedacted;
        i = end;
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

std::string body_for_text(std::string_view text, std::span<const std::string_view> known) {
  std::string out = redact_secrets(text, known);
  if (out.size() <= kBodyTextCap) return out;
  out.resize(char_boundary_before(out, kBodyTextCap));
  out += "\xE2\x80\xA6";
  return out;
}

}  // namespace orvane::util
