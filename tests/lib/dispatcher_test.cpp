/*
 * Follows a call through invoke_handler: the name is looked up among the registered commands, the
 * JSON arguments are decoded one parameter at a time, the body runs on the calling thread or on
 * one of the runtime's, and the result comes back as JSON text or an error string. Echo bodies
 * stand behind real command names, so a reply shows what was decoded. The counters runs and
 * resolves show how far a call got before it failed. Commands that take a pool succeed only after
 * one has been stored in app.
 */
#include "lib/dispatcher.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db/pool.h"
#include "json/value.h"
#include "lib/aux_windows.h"
#include "lib/fake_shell.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "state/app.h"

namespace orvane::lib {
using ipc::ChannelResolver;

using ipc::Call;
using ipc::ChannelPtr;
using ipc::JsonText;
using ipc::Reply;
using ipc::find_command;
using ipc::kCommands;
using state::App;
namespace {

using namespace std::chrono_literals;
using json::Value;

// Upper bound for waits that should end at once; reaching it means the behaviour failed.
constexpr auto kLimit = 10s;

// Discards what is sent and carries only its id, so an echo body can report which channel it was
// given. The static_cast in those bodies is valid only while resolver() is the sole source of
// their channels.
struct TestChannel : ipc::Channel {
  explicit TestChannel(std::int64_t id) : id(id) {}
  void send(std::string) override {}
  std::int64_t id;
};

// Turns an empty optional into JSON null, so the reply keeps the key of a parameter that was
// missing or null.
Value opt(const auto& v) { return v ? Value(*v) : Value(nullptr); }

class DispatcherTest : public ::testing::Test {
 protected:
  // Bodies use app and the counters by reference. Members are destroyed in reverse order, which
  // would end those before rt, so the runtime is stopped here first. Some tests have already shut
  // it down, so a second call must be allowed.
  void TearDown() override { rt.shutdown(); }

  // Channels 1 and 2 exist; every other id is unknown.
  ChannelResolver resolver() {
    // The returned function keeps a pointer to the fixture and must not outlive it. It counts each
    // lookup, unknown ids included, so a test can tell that decoding stopped before the channel.
    return [this](std::int64_t id) -> ChannelPtr {
      ++resolves;
      return id == 1 || id == 2 ? std::make_shared<TestChannel>(id) : nullptr;
    };
  }

  // Invokes and waits for the answer; the command must be handled.
  Reply call(const std::string& name, std::string_view args_text) {
    auto args = json::parse_value(args_text);
    EXPECT_TRUE(args.has_value()) << args_text;
    // The promise is shared with the callback because this function returns after a timeout while
    // the answer may still arrive and need it. A second answer would make set_value throw.
    auto promise = std::make_shared<std::promise<Reply>>();
    auto answer = promise->get_future();
    bool handled = invoke_handler(app, Call{name, args.value_or(Value()), "main", resolver()},
                                  [promise](Reply r) { promise->set_value(std::move(r)); });
    EXPECT_TRUE(handled) << name;
    if (answer.wait_for(kLimit) != std::future_status::ready) {
      ADD_FAILURE() << name << " was not answered";
      return std::unexpected("no answer");
    }
    return answer.get();
  }

  // Bodies that answer with what they were given.
  void register_echo_bodies() {
    // The pool in a body's signature is not a caller's argument: it comes from app.pool, and the
    // call fails if none is open. The body raises runs before returning, so the count is current
    // once the answer is in.
    app.commands.add<"get_meeting">([this](App&, std::string id, std::shared_ptr<db::Pool>)
                                        -> std::expected<std::string, std::string> {
      ++runs;
      return id;
    });
    app.commands.add<"list_meetings">(
        [this](App&, std::optional<std::int64_t> limit, std::optional<std::int64_t> offset,
               std::optional<std::string> folder, std::shared_ptr<db::Pool>) -> std::expected<Value, std::string> {
          ++runs;
          // Keys are written in alphabetical order, whatever their order here, so the expected
          // replies read folderId, limit, offset.
          return Value{{"limit", opt(limit)}, {"offset", opt(offset)}, {"folderId", opt(folder)}};
        });
    app.commands.add<"calendar_upcoming">([this](App&, std::optional<double> hours) -> std::expected<Value, std::string> {
      ++runs;
      return opt(hours);
    });
    app.commands.add<"upsert_template">(
        [this](App&, records::TemplateInput t) -> std::expected<Value, std::string> {
          ++runs;
          return Value{{"title", t.title}, {"visibility", t.visibility}};
        });
    app.commands.add<"generate_summary">(
        [this](App&, std::string id, std::optional<std::string> tmpl, std::optional<std::string> locale,
               ChannelPtr ch) -> std::expected<Value, std::string> {
          ++runs;
          return Value{{"meetingId", id}, {"templateId", opt(tmpl)}, {"locale", opt(locale)},
                       {"channel", static_cast<TestChannel&>(*ch).id}};
        });
    app.commands.add<"start_meeting">(
        [this](App&, ChannelPtr ch, std::optional<std::string> folder) -> std::expected<Value, std::string> {
          ++runs;
          return Value{{"channel", static_cast<TestChannel&>(*ch).id}, {"folderId", opt(folder)}};
        });
  }

  void open_pool() {
    auto pool = db::Pool::connect("sqlite::memory:");
    ASSERT_TRUE(pool.has_value());
    app.pool.store(*pool);
  }

  fakes::FakeShell shell;
  runtime::Runtime rt{{.task_threads = 2, .blocking_threads = 1}};
  runtime::ManualClock clock{1'700'000'000'000};
  App app{.shell = shell, .runtime = rt, .clock = clock, .app_data_dir = {}};
  // Atomic because bodies run on runtime threads while the test thread reads the count.
  std::atomic<int> runs{0};
  std::atomic<int> resolves{0};
};

TEST(CommandTableTest, HoldsTheSixtyEightCommandsWithEightAnsweredAtOnce) {
  std::set<std::string_view> names, at_once;
  std::size_t shortest = 100, longest = 0;
  for (const auto& c : kCommands) {
    names.insert(c.name);
    if (c.run == ipc::Run::at_once) at_once.insert(c.name);
    shortest = std::min(shortest, c.name.size());
    longest = std::max(longest, c.name.size());
    // The lookup must return the entry's own index, computed here by pointer difference. Two
    // entries with the same name would fail, since one lookup cannot give both indices.
    EXPECT_EQ(find_command(c.name), static_cast<std::size_t>(&c - kCommands.data())) << c.name;
  }
  EXPECT_EQ(names.size(), 70u);
  EXPECT_EQ(at_once, (std::set<std::string_view>{"pill_show", "pill_hide", "pill_open_main", "detection_dismiss",
                                                 "host_platform", "system_audio_backend",
                                                 "participants_permission", "summary_in_flight",
                                                 "summary_failure", "get_database_damage"}));
  EXPECT_EQ(shortest, 8u);
  EXPECT_EQ(longest, 34u);
}

struct DecodeCase {
  const char* command;
  const char* args;
  Reply expected;
};

// For a required string a missing key and a null give different errors, while an optional
// parameter takes both as null. Integers are judged as written: 9223372036854775807 passes, one
// more is out of range, and 5.0 or 1e2 is refused though its value is whole. A floating-point
// parameter does accept an integer, so 168 comes back as 168.0.
TEST_F(DispatcherTest, DecodesEachParameterKindStrictly) {
  register_echo_bodies();
  open_pool();
  // Adds the prefix shared by decode errors, which names the key and the command, so the cases
  // give only the reason. The reason for a missing key names both again, so they appear twice in
  // that message.
  auto err = [](const char* key, const char* command, std::string why) -> Reply {
    return std::unexpected(std::string("invalid args `") + key + "` for command `" + command + "`: " + why);
  };
  // A channel id must be a plain integer after its prefix: 1.0 is a format error, while 99 is well
  // formed and fails only at the resolver. A template given without a visibility is decoded as
  // private.
  const DecodeCase cases[] = {
      // Required string; undeclared keys are ignored, keys match with case.
      {"get_meeting", R"({"meetingId":"m1"})", R"("m1")"},
      {"get_meeting", R"({"meetingId":"m1","extra":[1,{"x":null}]})", R"("m1")"},
      {"get_meeting", R"({})", err("meetingId", "get_meeting", "command get_meeting missing required key meetingId")},
      {"get_meeting", R"({"MeetingId":"m1"})",
       err("meetingId", "get_meeting", "command get_meeting missing required key meetingId")},
      {"get_meeting", R"({"meetingId":null})", err("meetingId", "get_meeting", "invalid type: null, expected a string")},
      {"get_meeting", R"({"meetingId":7})", err("meetingId", "get_meeting", "invalid type: integer, expected a string")},
      {"get_meeting", R"(["m1"])", err("meetingId", "get_meeting", "the arguments are not a JSON object")},
      // Optional integer.
      {"list_meetings", R"({})", R"({"folderId":null,"limit":null,"offset":null})"},
      {"list_meetings", R"({"limit":null,"offset":0})", R"({"folderId":null,"limit":null,"offset":0})"},
      {"list_meetings", R"({"limit":-5})", R"({"folderId":null,"limit":-5,"offset":null})"},
      {"list_meetings", R"({"limit":9223372036854775807,"offset":-9223372036854775808})",
       R"({"folderId":null,"limit":9223372036854775807,"offset":-9223372036854775808})"},
      {"list_meetings", R"({"limit":9223372036854775808})",
       err("limit", "list_meetings", "invalid value: integer out of range, expected i64")},
      {"list_meetings", R"({"limit":5.0})", err("limit", "list_meetings", "invalid type: floating point number, expected i64")},
      {"list_meetings", R"({"limit":1.5})", err("limit", "list_meetings", "invalid type: floating point number, expected i64")},
      {"list_meetings", R"({"limit":1e2})", err("limit", "list_meetings", "invalid type: floating point number, expected i64")},
      {"list_meetings", R"({"limit":"10"})", err("limit", "list_meetings", "invalid type: string, expected i64")},
      // The first failing parameter in table order is reported, whatever the key order.
      {"list_meetings", R"({"offset":true,"limit":false})", err("limit", "list_meetings", "invalid type: boolean, expected i64")},
      // Optional string.
      {"list_meetings", R"({"folderId":"f"})", R"({"folderId":"f","limit":null,"offset":null})"},
      {"list_meetings", R"({"folderId":3})", err("folderId", "list_meetings", "invalid type: integer, expected a string")},
      // Optional number.
      {"calendar_upcoming", R"({"hours":168})", "168.0"},
      {"calendar_upcoming", R"({"hours":168.0})", "168.0"},
      {"calendar_upcoming", R"({"hours":null})", "null"},
      {"calendar_upcoming", R"({"hours":"168"})", err("hours", "calendar_upcoming", "invalid type: string, expected f64")},
      // Record.
      {"upsert_template", R"({"template":{"title":"T"}})", R"({"title":"T","visibility":"private"})"},
      {"upsert_template", R"({})", err("template", "upsert_template", "command upsert_template missing required key template")},
      {"upsert_template", R"({"template":null})",
       err("template", "upsert_template", "invalid type: null, expected struct TemplateInput")},
      {"upsert_template", R"({"template":{"title":5}})",
       err("template", "upsert_template", "invalid type: integer, expected a string at title")},
      // Progress channel, in its place among the others.
      {"generate_summary", R"({"meetingId":"m","templateId":null,"onCapture":"__CHANNEL__:1"})",
       R"({"channel":1,"locale":null,"meetingId":"m","templateId":null})"},
      {"generate_summary", R"({"meetingId":"m","locale":"pt","onCapture":"__CHANNEL__:2"})",
       R"({"channel":2,"locale":"pt","meetingId":"m","templateId":null})"},
      {"generate_summary", R"({"meetingId":"m"})",
       err("onCapture", "generate_summary", "command generate_summary missing required key onCapture")},
      {"generate_summary", R"({"meetingId":"m","onCapture":3})",
       err("onCapture", "generate_summary", "invalid type: integer, expected a string")},
      {"generate_summary", R"({"meetingId":"m","onCapture":{"__CHANNEL__":1}})",
       err("onCapture", "generate_summary", "invalid type: map, expected a string")},
      {"generate_summary", R"({"meetingId":"m","onCapture":"__CHANNEL__:1.0"})",
       err("onCapture", "generate_summary",
           "invalid channel value `__CHANNEL__:1.0`, expected a string in the `__CHANNEL__:ID` format")},
      {"generate_summary", R"({"meetingId":"m","onCapture":"1"})",
       err("onCapture", "generate_summary", "invalid channel value `1`, expected a string in the `__CHANNEL__:ID` format")},
      {"generate_summary", R"({"meetingId":"m","onCapture":"__CHANNEL__:99"})",
       err("onCapture", "generate_summary", "unknown channel")},
      {"start_meeting", R"({"onCapture":"__CHANNEL__:2","folderId":"f"})", R"({"channel":2,"folderId":"f"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    // runs keeps growing over the loop, so the difference around the call isolates this case.
    const int before = runs;
    EXPECT_EQ(call(c.command, c.args), c.expected);
    EXPECT_EQ(runs - before, c.expected ? 1 : 0) << "the body runs only when every parameter decodes";
  }
}

TEST_F(DispatcherTest, StopsAtTheFirstBadParameterBeforeResolvingTheChannel) {
  register_echo_bodies();
  // templateId and locale are both wrong while the channel is valid. Only templateId is reported,
  // as it comes first in the table, and resolves stays 0 because decoding ended before onCapture.
  Reply r = call("generate_summary", R"({"meetingId":"m","templateId":5,"locale":9,"onCapture":"__CHANNEL__:1"})");
  EXPECT_EQ(r, Reply(std::unexpected(
                   "invalid args `templateId` for command `generate_summary`: invalid type: integer, expected a string")));
  EXPECT_EQ(resolves, 0);
  EXPECT_EQ(runs, 0);
}

TEST_F(DispatcherTest, DecodeErrorsNeverQuoteTheValue) {
  app.commands.add<"sign_in_with_password">([](App&, std::string, std::string) -> std::expected<void, std::string> {
    return {};
  });
  // An array stands where a string is due, so decoding fails on the password itself. The error
  // goes back to the caller as text and may name the key and the type found, but not the content.
  Reply r = call("sign_in_with_password", R"({"email":"a@b.c","password":["hunter2-secret"]})");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("`password`"), std::string::npos);
  EXPECT_EQ(r.error().find("hunter2"), std::string::npos);
}

TEST_F(DispatcherTest, NamesThatAreNoRegisteredCommandAreLeftToTheShell) {
  register_echo_bodies();
  // Names must match exactly: a change of case, an added space or a missing letter is enough to
  // fail. The 35-letter name is one longer than the longest command. The NUL entry is built with
  // its length, 12, so the NUL stays in the string; a comparison that stopped there would take it
  // for get_meeting.
  const std::string not_commands[] = {"Get_meeting", "get_meeting ", " get_meeting", "getmeeting", "get_meetin", "",
                                      std::string(35, 'a'), std::string("get_meeting\0", 12),
                                      // a command whose body is not registered
                                      "list_folders", "summary_in_flight"};
  for (const auto& name : not_commands) {
    bool answered = false;
    // A false return leaves the call to the shell, so the callback must stay unused or the caller
    // could get two answers.
    EXPECT_FALSE(invoke_handler(app, Call{name, Value::object(), "main", resolver()},
                                [&](Reply) { answered = true; }))
        << name;
    EXPECT_FALSE(answered) << name;
  }
  rt.shutdown();  // nothing may have been started
  EXPECT_EQ(runs, 0);
}

TEST_F(DispatcherTest, ImmediateCommandsAnswerOnTheCallingThreadBeforeReturning) {
  register_immediate_commands(app.commands);
  // A pill asked for is made at once; one that cannot be made is missing.
  shell.fail("create", "recording-pill", "no display");
  // These commands have no parameters and ignore the arguments, so null or unknown keys are
  // accepted. None takes a channel, hence the empty resolver in the calls. Hiding a pill that does
  // not exist succeeds, while opening a missing main window is an error.
  struct Case {
    const char* command;
    const char* args;
    Reply expected;
  } cases[] = {
      {"host_platform", R"({"anything":[1,2],"meetingId":5})", R"("windows")"},
      {"system_audio_backend", "{}", R"("loopback")"},
      {"participants_permission", "{}", "false"},
      {"detection_dismiss", "null", "null"},
      {"pill_hide", "{}", "null"},
      {"pill_open_main", "{}", std::unexpected("main window missing")},
      {"pill_show", "{}", std::unexpected("recording pill window missing")},
  };
  for (const auto& c : cases) {
    // The callback writes to these locals by reference, which works only because the answer
    // arrives before invoke_handler returns.
    std::optional<Reply> got;
    std::thread::id thread;
    ASSERT_TRUE(invoke_handler(app, Call{c.command, *json::parse_value(c.args), "main", {}}, [&](Reply r) {
      got = std::move(r);
      thread = std::this_thread::get_id();
    }));
    ASSERT_TRUE(got.has_value()) << c.command << " must be answered before invoke_handler returns";
    EXPECT_EQ(*got, c.expected) << c.command;
    EXPECT_EQ(thread, std::this_thread::get_id()) << c.command;
  }
  // This command also answers at once, but register_immediate_commands does not add it; the next
  // test supplies its own body.
  EXPECT_FALSE(app.commands.registered("summary_in_flight"));
}

TEST_F(DispatcherTest, InFlightQueryDecodesOnTheCallingThread) {
  std::set<std::string> in_flight{"m1"};
  app.commands.add<"summary_in_flight">([&](App&, std::string id) -> std::expected<bool, std::string> {
    return in_flight.contains(id);
  });
  std::vector<Reply> got;
  auto answer = [&](Reply r) { got.push_back(std::move(r)); };
  // The replies are compared right after the calls without waiting, so the decode error as well as
  // the results must be given before invoke_handler returns.
  invoke_handler(app, Call{"summary_in_flight", Value::object(), "main", {}}, answer);
  invoke_handler(app, Call{"summary_in_flight", Value{{"meetingId", "m1"}}, "main", {}}, answer);
  invoke_handler(app, Call{"summary_in_flight", Value{{"meetingId", "nope"}}, "main", {}}, answer);
  EXPECT_EQ(got, (std::vector<Reply>{
                     std::unexpected("invalid args `meetingId` for command `summary_in_flight`: command summary_in_flight missing required key meetingId"),
                     "true", "false"}));
}

TEST_F(DispatcherTest, DismissalSnoozesThePopupFiveMinutesFromTheLatestCall) {
  register_immediate_commands(app.commands);
  auto dismiss = [&] { invoke_handler(app, Call{"detection_dismiss", Value::object(), "detect", {}}, [](Reply) {}); };
  dismiss();
  EXPECT_EQ(app.aux.detect_popup_snoozed_until_ms.load(), 1'700'000'000'000 + 300'000);
  clock.advance(60s);
  dismiss();
  // The second dismissal replaces the deadline instead of adding to it: 60 s later gives
  // 1,700,000,060,000 + 300,000 = 1,700,000,360,000 ms, six minutes after the first call rather
  // than ten.
  EXPECT_EQ(app.aux.detect_popup_snoozed_until_ms.load(), 1'700'000'060'000 + 300'000);
}

TEST_F(DispatcherTest, TaskCommandsReturnAtOnceAndAnswerOnceFromThePool) {
  open_pool();
  // Holds the body until the test lets it go. A body run on the calling thread would block here
  // for good, because release is set only after invoke_handler returns.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> body_ended{false};
  app.commands.add<"get_meeting">([&](App&, std::string id, std::shared_ptr<db::Pool>)
                                      -> std::expected<std::string, std::string> {
    released.wait();
    body_ended = true;
    return id;
  });
  std::atomic<int> answers{0};
  std::promise<std::pair<Reply, std::thread::id>> answered;
  ASSERT_TRUE(invoke_handler(app, Call{"get_meeting", Value{{"meetingId", "m7"}}, "main", {}}, [&](Reply r) {
    // set_value can wake the test thread before answers is raised, so the count may lag behind the
    // reply. The shutdown further down must let the task end before the count is checked.
    answered.set_value({std::move(r), std::this_thread::get_id()});
    ++answers;
  }));
  EXPECT_FALSE(body_ended) << "invoke_handler must not wait for the body";
  release.set_value();
  auto got = answered.get_future();
  ASSERT_EQ(got.wait_for(kLimit), std::future_status::ready);
  auto [reply, thread] = got.get();
  EXPECT_EQ(reply, Reply(R"("m7")"));
  EXPECT_NE(thread, std::this_thread::get_id());
  rt.shutdown();
  EXPECT_EQ(answers, 1);
}

TEST_F(DispatcherTest, ResultsAreWrittenAsJsonAndErrorsPassUnchanged) {
  open_pool();
  // The bodies cover the kinds of result: void becomes null, a string is quoted and escaped, and
  // JsonText is passed on as it is, since quoting would turn the object into a string. An error
  // from a body gets no prefix, unlike a decode error.
  app.commands.add<"stop_meeting">([](App&) -> std::expected<void, std::string> { return {}; });
  app.commands.add<"get_active_language">(
      [](App&) -> std::expected<std::string, std::string> { return "a\"b\\\n"; });
  app.commands.add<"get_llm_settings">(
      [](App&) -> std::expected<JsonText, std::string> { return JsonText{R"({"provider":"openai"})"}; });
  app.commands.add<"get_pending_count">(
      [](App&, std::shared_ptr<db::Pool>) -> std::expected<std::int64_t, std::string> { return 42; });
  app.commands.add<"pause_meeting">(
      [](App&) -> std::expected<void, std::string> { return std::unexpected("No meeting in progress"); });
  // An exception must not escape into the runtime. The caller gets a general error that names the
  // command and leaves out the text boom.
  app.commands.add<"resume_meeting">([](App&) -> std::expected<void, std::string> {
    throw std::runtime_error("boom");
  });
  EXPECT_EQ(call("stop_meeting", "{}"), Reply("null"));
  EXPECT_EQ(call("get_active_language", "{}"), Reply(R"("a\"b\\\n")"));
  EXPECT_EQ(call("get_llm_settings", "{}"), Reply(R"({"provider":"openai"})"));
  EXPECT_EQ(call("get_pending_count", "{}"), Reply("42"));
  EXPECT_EQ(call("pause_meeting", "{}"), Reply(std::unexpected("No meeting in progress")));
  EXPECT_EQ(call("resume_meeting", "{}"), Reply(std::unexpected("command `resume_meeting` failed")));
}

TEST_F(DispatcherTest, WritePoolCommandsNeedAnOpenDatabase) {
  std::shared_ptr<db::Pool> seen;
  app.commands.add<"get_pending_count">([&](App&, std::shared_ptr<db::Pool> pool) -> std::expected<std::int64_t, std::string> {
    seen = pool;
    return 0;
  });
  // A closed database gives an error reply, not an unhandled command, and the body's 0 does not
  // appear.
  EXPECT_EQ(call("get_pending_count", "{}"),
            Reply(std::unexpected("command `get_pending_count`: the database is not open")));
  EXPECT_EQ(seen, nullptr);
  open_pool();
  EXPECT_EQ(call("get_pending_count", "{}"), Reply("0"));
  EXPECT_EQ(seen, app.pool.load());
}

TEST_F(DispatcherTest, ACallTheRuntimeRefusesIsStillAnsweredOnce) {
  register_echo_bodies();
  // A deferred command, whose body gets a thread of its own.
  app.commands.add<"get_share">([this](App&, std::string id) -> std::expected<std::string, std::string> {
    ++runs;
    return id;
  });
  // With the runtime stopped neither body can start. Both commands still count as handled, and the
  // error must be there when invoke_handler returns, as got is read without waiting. No database
  // is open either, yet get_meeting is expected to report the refusal and not the missing pool.
  rt.shutdown();
  for (const char* command : {"get_meeting", "get_share"}) {
    SCOPED_TRACE(command);
    std::vector<Reply> got;
    ASSERT_TRUE(invoke_handler(app, Call{command, Value{{"meetingId", "m"}}, "main", {}},
                               [&](Reply r) { got.push_back(std::move(r)); }));
    EXPECT_EQ(got, (std::vector<Reply>{std::unexpected("command `" + std::string(command) +
                                                       "` ended without an answer")}));
  }
  EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace orvane::lib
