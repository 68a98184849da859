#include "lib/launch.h"

#include "commands/auth.h"
#include "records/sign_in.h"

namespace orvane::lib {

std::string launch_facts_json(const auth::SessionFile& file, const runtime::Clock& clock) {
  auto stored = commands::stored_session_user(file, clock);
  if (!stored || stored->expired) return {};
  return std::string(R"({"session":)") +
         (stored->user ? records::write_session_user(*stored->user) : std::string("null")) + "}";
}

}  // namespace orvane::lib
