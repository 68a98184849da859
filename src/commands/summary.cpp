#include "commands/summary.h"

#include <utility>

#include "summary/auto.h"

namespace orvane::commands {

void generate_summary(state::App& app, std::string meeting_id, std::optional<std::string> template_id,
                      std::optional<std::string> locale, ipc::ChannelPtr on_capture, ipc::Answer answer,
                      summary::GeneratorOptions options) {
  auto guard = summary::try_begin_summary(meeting_id);
  if (!guard) {
    answer(std::unexpected(std::string(kSummaryInProgress)));
    return;
  }
  // The run waits on the backend for up to two minutes: a thread of its own, so that no
  // task thread is held meanwhile. Shutdown cancels its request.
  auto run = [&app, guard = std::shared_ptr<summary::SummaryGuard>(std::move(guard)),
              request = summary::SummaryRequest{std::move(meeting_id), std::move(template_id), std::move(locale)},
              on_capture = std::move(on_capture), answer = std::move(answer),
              options = std::move(options)](std::stop_token stop) mutable {
    if (!options.stop.stop_possible()) options.stop = stop;
    summary::ChannelReporter reporter(std::move(on_capture));
    auto outcome = summary::generate_meeting_summary(app, request, reporter, options);
    guard.reset();  // summary_in_flight answers false by the time the page has the answer
    if (!outcome) answer(std::unexpected(std::move(outcome.error())));
    else if (*outcome == summary::RunEnd::account_changed) answer(std::unexpected(std::string(kSummaryAccountChanged)));
    else answer(std::string("null"));
  };
  // Refused after shutdown: the guard and the answer go with the refused job, which
  // answers that the command ended without an answer.
  (void)app.runtime.spawn_loop(std::move(run));
}

void register_summary_commands(state::CommandRegistry& commands) {
  commands.add_deferred<"generate_summary">([](state::App& app, std::string meeting_id,
                                               std::optional<std::string> template_id,
                                               std::optional<std::string> locale, ipc::ChannelPtr on_capture,
                                               ipc::Answer answer) {
    generate_summary(app, std::move(meeting_id), std::move(template_id), std::move(locale), std::move(on_capture),
                     std::move(answer));
  });
  commands.add<"summary_in_flight">([](state::App&, std::string meeting_id) -> std::expected<bool, std::string> {
    return summary::is_summary_in_flight(meeting_id);
  });
  commands.add<"summary_failure">(
      [](state::App&, std::string meeting_id) -> std::expected<std::optional<std::string>, std::string> {
        return summary::last_auto_failure(meeting_id);
      });
}

}  // namespace orvane::commands
