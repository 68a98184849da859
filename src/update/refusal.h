// The mark of an update refused on its own account (a signature that does not verify, a
// package too large, an address or a redirect that is not https, a manifest that does
// not read), as against one that could not be fetched: the page tells the two apart by
// the error's first word.
#pragma once

#include <string>
#include <string_view>

namespace orvane::update {

inline constexpr std::string_view kRefused = "update_refused";

// "update_refused: {reason}".
inline std::string refused(std::string_view reason) { return std::string(kRefused) + ": " + std::string(reason); }

}  // namespace orvane::update
