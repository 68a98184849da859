#include "lib/launch.h"

#include "commands/auth.h"
#include "records/sign_in.h"

namespace orvane::lib {

std::string launch_facts_json(const auth::SessionFile& file, const runtime::Clock& clock) {
  auto stored = commands::stored_session_user(file, clock);
  if (!stored) return {};
  if (!stored->user) return R"({"session":null})";
  // A token that ran out still names its user: the page opens on the local data, and
  // get_session refreshes behind it, however long the service takes to answer.
  return std::string(R"({"session":)") + records::write_session_user(*stored->user) +
         (stored->expired ? R"(,"expired":true})" : "}");
}

}  // namespace orvane::lib
