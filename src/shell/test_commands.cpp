/*
 * Matches the command name against one block after another; a block that matches answers through
 * `reply` and returns true, even when the answer is an error. The first blocks report on a window
 * or change GTK settings. The two channel commands share channel_args and then part: one delivers
 * straight through the shell in reverse, the other sends through a channel object from its own
 * thread.
 */
#include "shell/test_commands.h"

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "json/write.h"
#include "shell/protocol.h"

namespace orvane::shell {
namespace {

// The channel id and message count of a test command, or the error text.
struct ChannelArgs {
  std::int64_t channel;
  // Between 0 and 10000, as channel_args checks before filling it in.
  int count;
};

// An empty result comes with the reason in `error`; on success `error` is left as it was.
std::optional<ChannelArgs> channel_args(const nlohmann::json& args, std::string& error) {
  if (!args.is_object()) {
    error = "the arguments are not a JSON object";
    return std::nullopt;
  }
  const auto ref = args.find("onCapture");
  const auto count = args.find("count");
  std::optional<std::int64_t> id = ref != args.end() ? channel_ref_id(*ref) : std::nullopt;
  if (!id) {
    error = "onCapture must be a channel";
    return std::nullopt;
  }
  // The order matters: presence, then type, then range, so that nothing is read from a missing
  // member. A count written as 2.0 is a float and is rejected, and the upper limit means the
  // conversion to int below cannot overflow.
  if (count == args.end() || !count->is_number_integer() || *count < 0 || *count > 10000) {
    error = "count must be an integer from 0 to 10000";
    return std::nullopt;
  }
  return ChannelArgs{*id, count->get<int>()};
}

std::string message(int n) {
  std::string text;
  json::Writer w(text);
  w.begin_object();
  w.key("n");
  w.i64(n);
  w.end_object();
  return text;
}

}  // namespace

bool run_test_command(GtkShell& shell, const PageId& page, std::string_view command,
                      const nlohmann::json& args, const ReplyPtr& reply) {
  if (command == "e2e_screenshot") {
    // WebKitWebDriver's own screenshot waits forever on a view drawn without
    // compositing, as this program's are; the view's snapshot works.
    auto label = args.is_object() ? args.find("label") : args.end();
    // A label that is missing or not a string falls back to the caller's own window without an
    // error.
    const std::string of = label != args.end() && label->is_string() ? label->get<std::string>() : page.label;
    // The callback captures its own copy of `reply`, so it can still answer if the snapshot
    // finishes after this function has returned.
    shell.snapshot_png(of, [reply](std::expected<std::string, std::string> png) {
      if (!png) return reply->err(png.error());
      gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(png->data()), png->size());
      reply->ok(nlohmann::json(std::string(text)).dump());
      g_free(text);
    });
    return true;
  }
  if (command == "e2e_page_loads") {
    auto label = args.is_object() ? args.find("label") : args.end();
    const std::string of = label != args.end() && label->is_string() ? label->get<std::string>() : page.label;
    // The comma operator sends the error and then returns true, since an unknown window still
    // counts as a handled command.
    if (!shell.has_window(of)) return reply->err("no window with label " + of), true;
    reply->ok(nlohmann::json(shell.served_paths(of)).dump());
    return true;
  }
  if (command == "e2e_page_calls") {
    auto label = args.is_object() ? args.find("label") : args.end();
    const std::string of = label != args.end() && label->is_string() ? label->get<std::string>() : page.label;
    if (!shell.has_window(of)) return reply->err("no window with label " + of), true;
    reply->ok(nlohmann::json(shell.invoked_commands(of)).dump());
    return true;
  }
  if (command == "e2e_appearance") {
    // The engine reads reduced motion and the dark scheme from the process's GTK
    // settings, and follows their changes in pages already shown.
    const std::pair<const char*, const char*> keys[] = {{"reducedMotion", "gtk-enable-animations"},
                                                        {"dark", "gtk-application-prefer-dark-theme"}};
    GtkSettings* settings = gtk_settings_get_default();
    bool valid = args.is_object();
    // Both members are checked before either is applied, so {"reducedMotion": true, "dark": 1} is
    // refused with no setting changed.
    for (const auto& [key, property] : keys) {
      if (valid && args.contains(key)) valid = args.at(key).is_boolean();
    }
    if (!valid) {
      reply->err("reducedMotion and dark must be true or false");
    } else if (settings == nullptr) {
      reply->err("no GTK settings");
    } else {
      for (const auto& [key, property] : keys) {
        // A member left out keeps its current setting. {"reducedMotion": true} alone sets
        // gtk-enable-animations to FALSE and does not touch the dark preference.
        if (!args.contains(key)) continue;
        const bool on = args.at(key).get<bool>();
        // Reduced motion is animations turned off.
        const bool value = std::string_view(key) == "reducedMotion" ? !on : on;
        g_object_set(settings, property, value ? TRUE : FALSE, nullptr);
      }
      reply->ok("null");
    }
    return true;
  }
  const bool scrambled = command == "e2e_channel_scrambled";
  const bool burst = command == "e2e_channel_burst";
  // The one path that returns false; `reply` has not been used by then, so the caller is free to
  // answer.
  if (!scrambled && !burst) return false;
  std::string error;
  const auto a = channel_args(args, error);
  if (!a) {
    reply->err(error);
    return true;
  }
  if (scrambled) {
    // The end mark takes the number `count`, just as PageChannel would number it after that many
    // messages. With a count of 3 the numbers arrive as 3, 2, 1, 0, so only the order of arrival
    // is unusual, not the numbering.
    shell.deliver_channel_message(page, a->channel, static_cast<std::uint64_t>(a->count),
                                  std::nullopt);
    for (int n = a->count - 1; n >= 0; --n) {
      const std::string m = message(n);
      shell.deliver_channel_message(page, a->channel, static_cast<std::uint64_t>(n), m);
    }
  } else {
    // The answer too comes from that thread, as a task command's does.
    std::thread([channel = shell.channel(page, a->channel), count = a->count, reply]() mutable {
      for (int n = 0; n < count; ++n) channel->send(message(n));
      // The reference is dropped before the answer, so if it is the last one the end mark is
      // handed over ahead of the reply.
      channel.reset();  // the end mark
      reply->ok("null");
    }).detach();
    return true;
  }
  // Only the scrambled command gets here; the burst has returned above because its thread sends
  // the answer.
  reply->ok("null");
  return true;
}

}  // namespace orvane::shell
