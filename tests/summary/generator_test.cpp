/*
 * Runs whole summary generations against a scripted HTTP server and a real database, then reads
 * back what the page was told, what the server was sent, and which rows ended up in the tables and
 * in sync_queue. A typical test seeds a meeting with chunks, scripts an answer and calls run(),
 * which reports into page and returns how the run ended. Tests that check the page once per loop
 * pass put a fresh page in place first, so earlier messages cannot satisfy the check. The last
 * tests call the storage functions directly, because they need control over the write lock, the
 * account generation or a repeated write.
 */
#include "summary/generator.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "summary/builtin_templates.h"
#include "summary/prompt.h"
#include "summary/storage.h"
#include "summary_fixture.h"

namespace orvane::summary {
namespace {

using fakes::FakeReply;
using test::kSummarizeRoute;
using test::summary_answer;
using namespace std::chrono_literals;

// The default detector finds nothing, so a run without a language setting ends up with "en" unless
// the test installs its own detector.
struct Generator : test::SummaryFixture {
  std::shared_ptr<test::SummaryPage> page = std::make_shared<test::SummaryPage>();
  GeneratorOptions options{.detector = [](std::string_view) { return std::optional<Detection>(); }};

  // The reporter is built anew on each call from whatever page holds at that moment, so a test can
  // swap page or options.detector between runs and the next run picks up the change.
  std::expected<RunEnd, std::string> run(const std::string& id, std::optional<std::string> template_id = std::nullopt,
                                         std::optional<std::string> locale = std::nullopt) {
    ChannelReporter reporter(page);
    return generate_meeting_summary(app, SummaryRequest{id, std::move(template_id), std::move(locale)}, reporter,
                                    options);
  }
  // The server's request list grows over the whole test, so the last entry belongs to the latest
  // run that got as far as sending. With nothing sent the result is an empty value; a body that is
  // not JSON makes value() fail the test.
  json::Value last_request_body() {
    auto all = requests();
    return all.empty() ? json::Value() : json::parse_value(all.back().body).value();
  }
};

// Follows one run from the seeded rows to the page's messages, the request body, the stored rows
// and the queue, so a change in any of these stages shows up here.
TEST_F(Generator, StoresSummaryTitleLanguageAndItemsWithTheirQueueRows) {
  add_meeting("m1");
  add_chunk("m1", "hello there", 0, "you");
  add_chunk("m1", "hi", 1000, "them");
  exec("UPDATE meetings SET notes = ' my notes ' WHERE id = 'm1'");
  // The title is padded with spaces and the second item lacks an owner and a due date: the title
  // must come out trimmed, and the missing owner must reach the page as null.
  answer({200, summary_answer(R"("  Roadmap review ")",
                              R"([{"text":"Ship it","owner":"Ana","due_date":"Friday"},{"text":"Write notes"}])")});

  ASSERT_EQ(run("m1"), RunEnd::stored);
  EXPECT_EQ(page->trail(), (std::vector<std::string>{"SummaryProgress:reading_transcript", "SummaryProgress:preparing",
                                                     "SummaryProgress:sending", "SummaryProgress:saving",
                                                     "SummaryReady"}));
  // messages() runs in the same order as the trail checked above: the last entry is SummaryReady
  // and index 2 is the "sending" step.
  const json::Value ready = page->messages().back().at("data");
  EXPECT_EQ(ready.at("title"), "Roadmap review");
  EXPECT_EQ(ready.at("actionItems").size(), 2u);
  EXPECT_TRUE(ready.at("actionItems")[1].at("owner").is_null());
  const json::Value sending = page->messages()[2].at("data");
  EXPECT_EQ(sending.at("wordCount"), 3);  // "hello there hi"
  // The estimate is the byte count divided by four, rounded down: 14 bytes give 3.
  EXPECT_EQ(sending.at("estimatedTokens"), std::string("hello there hi").size() / 4);

  const json::Value body = last_request_body();
  EXPECT_EQ(body.at("transcript"), "hello there hi");
  EXPECT_EQ(body.at("provider"), "openai");
  EXPECT_EQ(body.at("language"), "en");  // shorter than 50 bytes: no detection
  // Notes go out exactly as stored, spaces included, unlike the title, which is trimmed.
  EXPECT_EQ(body.at("notes"), " my notes ");
  EXPECT_FALSE(body.contains("template_prompt"));
  EXPECT_EQ(requests().back().header("Authorization"), "Bearer id-1");

  EXPECT_EQ(text("SELECT summary_text FROM summaries WHERE meeting_id = 'm1'"), "The summary.");
  EXPECT_EQ(text("SELECT title FROM meetings WHERE id = 'm1'"), "Roadmap review");
  EXPECT_EQ(text("SELECT language FROM meetings WHERE id = 'm1'"), "en");
  EXPECT_EQ(text("SELECT due_date FROM action_items WHERE text = 'Ship it'"), "Friday");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue WHERE table_name = 'summaries' AND op = 'update'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue WHERE table_name = 'action_items' AND op = 'insert'"), 2);
  // The language and the title each queue the meeting.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue WHERE table_name = 'meetings'"), 2);
  // The due date is kept in the local row only. The search is for the bare key name in the raw
  // payload, so even a null due_date would fail.
  for (const std::string& payload : texts("SELECT payload_json FROM sync_queue WHERE table_name = 'action_items'")) {
    EXPECT_EQ(payload.find("due_date"), std::string::npos) << payload;
  }
}

TEST_F(Generator, TwoRunsLeaveOneSummaryAndTheSecondRunsItems) {
  add_meeting("m1", test::kNow, "My own title");
  add_chunk("m1", "words", 0);
  // The replies are used up in order: the first run gets "one", the second gets "two". The first
  // offers no title at all, the second offers "New", which must lose to the title already there.
  auth.server.script("POST", kSummarizeRoute,
                     {FakeReply{200, summary_answer("null", R"([{"text":"first"}])", "one")},
                      FakeReply{200, summary_answer(R"("New")", R"([{"text":"second a"},{"text":"second b"}])", "two")}});
  ASSERT_EQ(run("m1"), RunEnd::stored);
  ASSERT_EQ(run("m1"), RunEnd::stored);

  EXPECT_EQ(count("SELECT COUNT(*) FROM summaries WHERE meeting_id = 'm1'"), 1);
  EXPECT_EQ(text("SELECT summary_text FROM summaries"), "two");
  EXPECT_EQ(texts("SELECT text FROM action_items ORDER BY id"), (std::vector<std::string>{"second a", "second b"}));
  EXPECT_EQ(text("SELECT title FROM meetings"), "My own title");  // a meaningful title stays
  const auto payloads = texts("SELECT payload_json FROM sync_queue WHERE table_name = 'summaries' ORDER BY id");
  ASSERT_EQ(payloads.size(), 2u);
  // The table keeps one summary per meeting, but each run queues its summary under a new id, so
  // the two payloads must differ.
  EXPECT_NE(json::parse_value(payloads[0])->at("id"), json::parse_value(payloads[1])->at("id"));
  // Three queued inserts in all; the first run's item stays queued (its removal is local).
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue WHERE table_name = 'action_items'"), 3);
  // A queue row names its item twice, in row_id and inside the payload; the two must agree for all
  // three inserts, including the one whose item is already gone locally.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue WHERE table_name = 'action_items' AND row_id = "
                  "json_extract(payload_json, '$.id')"),
            3);
}

// The summary, its items and their queue rows have to be written in one transaction that also
// covers the removal of the old ones. Otherwise a failure partway through would lose the earlier
// summary or leave half of the new one.
TEST_F(Generator, AFailingThirdItemSavesNeitherTheSummaryNorAnyItem) {
  add_meeting("m1");
  add_chunk("m1", "words", 0);
  answer({200, summary_answer("null", R"([{"text":"kept"}])", "earlier")});
  ASSERT_EQ(run("m1"), RunEnd::stored);
  // The trigger lets "one" and "two" in and refuses only "three", so the failure comes when part
  // of the new data has already been written and has to be rolled back.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON action_items WHEN NEW.text = 'three' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  answer({200, summary_answer("null", R"([{"text":"one"},{"text":"two"},{"text":"three"}])", "later")});
  // A failed save counts as transient, and the database's own message is passed on to the page.
  ASSERT_EQ(run("m1"), RunEnd::failed_transient);

  // The earlier summary stays whole, with its item and its queue rows.
  EXPECT_EQ(text("SELECT summary_text FROM summaries WHERE meeting_id = 'm1'"), "earlier");
  EXPECT_EQ(texts("SELECT text FROM action_items"), std::vector<std::string>{"kept"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue WHERE table_name = 'summaries'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue WHERE table_name = 'action_items'"), 1);
  EXPECT_EQ(page->trail().back(), "SummaryError:Failed to save summary: error returned from database: (code: 1811) refused");
}

// With the refresh endpoint answering, a first 401 leads to a second summarize request, and the
// second answer decides the outcome: another 401 becomes auth_failed, a 429 becomes rate_limited.
// The other failures end the run after a single request.
TEST_F(Generator, FailuresAreReportedOnceAndKeepTheOldSummary) {
  struct Case {
    const char* what;
    std::vector<FakeReply> replies;
    std::string message;
    RunEnd end;
    // Requests made by this case alone; 2 shows that the run tried again after a 401.
    std::size_t requests;
  } cases[] = {
      {"rate limit", {{429, "slow down"}}, "rate_limited", RunEnd::failed_transient, 1},
      {"at capacity", {{503, "busy"}}, "at_capacity", RunEnd::failed_transient, 1},
      {"backend trouble", {{502, "bad gateway", "text/plain"}}, "status=502 body=bad gateway", RunEnd::failed_transient, 1},
      {"refused request", {{422, "nope", "text/plain"}}, "status=422 body=nope", RunEnd::failed_lasting, 1},
      {"rejected own key", {{400, R"({"error":"byok_key_invalid"})"}},
       "Your own API key was rejected by the provider. Update it in Settings \xE2\x86\x92 Preferences.",
       RunEnd::failed_lasting, 1},
      {"401 twice", {{401, ""}, {401, ""}}, "auth_failed", RunEnd::failed_transient, 2},
      {"401 then 429", {{401, ""}, {429, ""}}, "rate_limited", RunEnd::failed_transient, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fakes::FakeServer& server = auth.server;
    // All cases share one database, so each starts by clearing the tables and seeding the meeting
    // again with an "old" summary that the failed run must leave alone.
    exec("DELETE FROM summaries; DELETE FROM sync_queue; DELETE FROM transcript_chunks; DELETE FROM meetings");
    add_meeting("m1");
    add_chunk("m1", "words", 0);
    exec("INSERT INTO summaries (meeting_id, summary_text, model_used, device_id, client_updated_at) "
         "VALUES ('m1', 'old', 'm', 'd', 0)");
    // Requests add up over the cases, so the count is taken as a difference.
    const std::size_t before = requests().size();
    server.script("POST", kSummarizeRoute, c.replies);
    server.reply("POST", fakes::kRefreshPath, fakes::firebase_refresh_reply("id-2", "rt-2", "uid-1"));
    page = std::make_shared<test::SummaryPage>();
    EXPECT_EQ(run("m1"), c.end);
    EXPECT_EQ(page->trail().back(), "SummaryError:" + c.message);
    // This flag is separate from RunEnd: the 422 case ends as failed_lasting and is still shown to
    // the page as recoverable.
    EXPECT_EQ(page->messages().back().at("data").at("recoverable"), true);
    EXPECT_EQ(requests().size() - before, c.requests);
    EXPECT_EQ(text("SELECT summary_text FROM summaries"), "old");
  }
}

// Without a session the run fails while getting a token, so nothing is sent. It ends as transient,
// unlike a missing transcript.
TEST_F(Generator, NotSignedInReportsTheRefreshFailureWithoutARequest) {
  add_meeting("m1");
  add_chunk("m1", "words", 0);
  sign_out();
  EXPECT_EQ(run("m1"), RunEnd::failed_transient);
  EXPECT_EQ(page->trail().back(), "SummaryError:Session refresh failed: not_signed_in");
  EXPECT_TRUE(requests().empty());
}

// A meeting whose only chunk is filtered out and a meeting that does not exist end the same way:
// the run stops after the reading step, before "preparing", and tells the page that the failure is
// not recoverable.
TEST_F(Generator, NoUnfilteredTranscriptIsALastingFailure) {
  add_meeting("m1");
  add_chunk("m1", "hidden", 0, "you", /*filtered=*/true);
  for (const char* id : {"m1", "no-such-meeting"}) {
    page = std::make_shared<test::SummaryPage>();
    EXPECT_EQ(run(id), RunEnd::failed_lasting);
    EXPECT_EQ(page->trail(), (std::vector<std::string>{"SummaryProgress:reading_transcript",
                                                       "SummaryError:" + std::string(kNoTranscript)}));
    EXPECT_EQ(page->messages().back().at("data").at("recoverable"), false);
  }
  EXPECT_TRUE(requests().empty());
}

// A good answer is scripted on purpose: if the run went on in spite of the missing page, it would
// store a summary and both counts below would show it.
TEST_F(Generator, APageThatHasGoneEndsTheRunBeforeTheRequest) {
  add_meeting("m1");
  add_chunk("m1", "words", 0);
  answer({200, summary_answer("null", "[]")});
  page->set_gone(true);
  EXPECT_EQ(run("m1"), RunEnd::page_gone);
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM summaries"), 0);
}

// Lines get names only when there is a self entry and exactly one other person; a missing "self"
// counts as other, and with two self entries the first one names the user. In any other valid
// list, such as A with B and C, nobody can be matched to "them", so the names go into a header and
// the text stays unnamed. Participants that do not parse are ignored.
TEST_F(Generator, NamesFromTheParticipants) {
  struct Case {
    const char* participants;
    std::string transcript;
  } cases[] = {
      {R"([{"name":"A","self":true},{"name":"B","self":false}])", "A: mine\nB: theirs"},
      {R"([{"name":"A","self":true},{"name":"B"}])", "A: mine\nB: theirs"},
      {R"([{"name":"A","self":true},{"name":"B","self":true},{"name":"C","self":false}])", "A: mine\nC: theirs"},
      {R"([{"name":"A","self":true},{"name":"B","self":false},{"name":"C"}])",
       "Participants: A (the user), B, C\n\nmine theirs"},
      {R"([{"name":"A","self":false}])", "Participants: A\n\nmine theirs"},
      {"not json", "mine theirs"},
  };
  add_meeting("m1");
  add_chunk("m1", "mine", 0, "you");
  add_chunk("m1", "theirs", 1000, "them");
  answer({200, summary_answer("null", "[]")});
  for (const auto& c : cases) {
    {
      // The inner block ends the lease before run() starts, so the connection is back in the pool
      // by then.
      auto lease = pool()->acquire();
      ASSERT_TRUE(
          db::execute(**lease, "UPDATE meetings SET participants = ? WHERE id = 'm1'", std::string(c.participants)));
    }
    ASSERT_EQ(run("m1"), RunEnd::stored);
    EXPECT_EQ(last_request_body().at("transcript"), c.transcript) << c.participants;
  }
}

// The transcript is 60 bytes, above the 50 needed for detection, so the outcome depends only on
// the setting and on what the detector returns. The setting is trimmed (" pt \n" gives "pt") but
// otherwise sent as written.
TEST_F(Generator, LanguageFromTheSettingOrTheDetector) {
  add_meeting("m1");
  const std::string long_text(60, 'x');
  add_chunk("m1", long_text, 0);
  answer({200, summary_answer("null", "[]")});
  struct Case {
    std::optional<std::string> file;
    std::optional<Detection> detected;
    std::string language;
  } cases[] = {
      {" pt \n", std::nullopt, "pt"},
      {"AUTO", std::nullopt, "AUTO"},  // only the exact "auto" detects
      {std::nullopt, Detection{DetectedLanguage::german, "de", 0.95}, "de"},
      {"", Detection{DetectedLanguage::german, "de", 0.9}, "en"},
      {"auto", Detection{DetectedLanguage::other, "ru", 0.99}, "en"},
      {"auto", std::nullopt, "en"},
  };
  std::string sample;
  for (const auto& c : cases) {
    // The file of the previous pass has to go, or the case without a file would read the old
    // setting. The temporary stream below closes at the end of its statement, so the text is on
    // disk before the run.
    std::filesystem::remove(data_dir() / "language.txt");
    if (c.file) std::ofstream(data_dir() / "language.txt") << *c.file;
    // The lambda refers to this pass's c, so every pass installs its own. The sample is copied
    // into a string because the view is only good during the call.
    options.detector = [&](std::string_view s) {
      sample = s;
      return c.detected;
    };
    ASSERT_EQ(run("m1"), RunEnd::stored);
    EXPECT_EQ(last_request_body().at("language"), c.language) << c.file.value_or("no file");
  }
  EXPECT_EQ(sample, long_text.substr(0, long_text.size() - 1));  // 60 bytes: all but the last character
}

// The run is stored in every case: a template that is deleted or unknown does not stop it, the
// request merely goes out without a template_prompt.
TEST_F(Generator, StoredTemplatesAndMissingOnes) {
  add_meeting("m1");
  add_chunk("m1", "words", 0);
  answer({200, summary_answer("null", "[]")});
  // t1 has a Portuguese section title, which the "pt-BR" locale must pick over "Top"; t2 has
  // neither context nor sections; t3 is marked as deleted just below.
  exec("INSERT INTO note_templates (id, title, context, sections_json, visibility, device_id, client_updated_at) "
       "VALUES ('t1', 'T', 'Context', '[{\"title\":\"Top\",\"title_pt\":\"Topo\",\"instructions\":\"Do\"}]', "
       "'private', 'd', 0), ('t2', 'T', NULL, NULL, 'private', 'd', 0), ('t3', 'T', 'Gone', '[]', 'private', 'd', 0)");
  exec("UPDATE note_templates SET deleted_at = 1 WHERE id = 't3'");
  struct Case {
    const char* id;
    // Absent means the body must not have the field at all; an empty string means the field is
    // there but empty, as for t2, which exists but has nothing to say.
    std::optional<std::string> prompt;
  } cases[] = {
      {"t1", "Context\n\nGenerate the meeting summary using ONLY these sections, in this order:\n\n## Topo\nDo\n"},
      {"t2", ""},
      {"t3", std::nullopt},
      {"builtin:nothing", std::nullopt},
      {"builtin:stand_up", build_template_prompt(summary::find_builtin_template("builtin:stand_up")->context,
                                                 summary::find_builtin_template("builtin:stand_up")->sections,
                                                 std::string("pt-BR"))},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(run("m1", c.id, "pt-BR"), RunEnd::stored);
    const json::Value body = last_request_body();
    if (c.prompt) EXPECT_EQ(body.at("template_prompt"), *c.prompt) << c.id;
    else EXPECT_FALSE(body.contains("template_prompt")) << c.id;
  }
}

TEST_F(Generator, ATitleTypedMeanwhileIsNeverOverwritten) {
  add_meeting("m1");
  // Another writer holds the write lock and saves the user's title; the summary's title
  // waits for it and then finds a meaningful title.
  auto other = db::Connection::open((auth.dir.path() / "orvane.db").string(), {});
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->exec("BEGIN IMMEDIATE; UPDATE meetings SET title = 'Typed by me' WHERE id = 'm1'"));
  // The stored title has to be checked under the same write lock as the update. If it were read
  // earlier, the thread could see the title from before the other writer's commit and then
  // overwrite "Typed by me".
  std::thread writer([&] { store_summary_title(*pool(), auth.clock, "m1", "From the summary", "dev"); });
  std::this_thread::sleep_for(50ms);  // lets the writer reach its BEGIN (either order keeps the typed title)
  ASSERT_TRUE((*other)->exec("COMMIT"));
  writer.join();
  EXPECT_EQ(text("SELECT title FROM meetings WHERE id = 'm1'"), "Typed by me");
  // A title that is kept queues nothing. The other connection wrote its update directly, so it
  // adds no queue row either.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue"), 0);

  // An empty title, the bare word "meeting" with spaces around it, and "Untitled Meeting" do not
  // count as the user's own, so the summary's title replaces each of them.
  for (const char* stored : {"", "  meeting ", "Untitled Meeting"}) {
    {
      auto lease = pool()->acquire();
      ASSERT_TRUE(db::execute(**lease, "UPDATE meetings SET title = ? WHERE id = 'm1'", std::string(stored)));
    }
    store_summary_title(*pool(), auth.clock, "m1", "From the summary", "dev");
    EXPECT_EQ(text("SELECT title FROM meetings WHERE id = 'm1'"), "From the summary") << stored;
  }
}

// The meeting's row is still there (a sign-out's wipe has not reached it yet): the raised
// generation alone keeps the summary out.
TEST_F(Generator, ASummaryIsNotStoredOnceTheAccountChanged) {
  add_meeting("m1");
  // Taken before the generation is raised, as a run would hold it if the account changed while it
  // was waiting for its answer.
  const std::uint64_t account = auth::account_generation(app.session_file);
  auth::raise_account_generation(app.session_file);
  EXPECT_EQ(save_summary_row(*pool(), auth.clock, app.session_file, account, "m1", "S", "m", 1, {{.text = "a"}}, "dev"),
            std::unexpected(std::string(kAccountChangedBeforeStore)));
  // Counts cannot be negative, so a sum of zero proves all three tables empty.
  EXPECT_EQ(count("SELECT COUNT(*) FROM summaries") + count("SELECT COUNT(*) FROM action_items") +
                count("SELECT COUNT(*) FROM sync_queue"),
            0);
  // With the current generation the save goes through for the same meeting, which shows that the
  // refusal above came from the outdated number and not from the meeting.
  ASSERT_TRUE(save_summary_row(*pool(), auth.clock, app.session_file, auth::account_generation(app.session_file), "m1",
                               "S", "m", 1, {}, "dev"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM summaries"), 1);
}

// The queue row depends on the column really changing; otherwise each new summary of a meeting
// would queue it again for the same language.
TEST_F(Generator, TheLanguageIsQueuedOnlyWhenItChanges) {
  add_meeting("m1");
  set_meeting_language(*pool(), auth.clock, "m1", "en", "dev");  // NULL before: changes
  set_meeting_language(*pool(), auth.clock, "m1", "en", "dev");  // the same: nothing
  EXPECT_EQ(text("SELECT language FROM meetings"), "en");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue WHERE table_name = 'meetings'"), 1);
}

}  // namespace
}  // namespace orvane::summary
