// Our strict record layer against plain nlohmann on the same data, in the same run.
//
// Reads: the hydration body of a 5,000-segment transcript and a page of 50 meetings,
// through our readers against nlohmann::json::parse alone and parse + from_json.
// Writes: the same transcript and a 100-item meeting list through our writers against
// nlohmann's dump of a prebuilt value, and of a value built from the records.
// After the runs it prints each ours/nlohmann ratio.

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "json/record.h"
#include "records/meetings.h"
#include "records/transcript.h"
#include "support/ratio_reporter.h"

namespace nlohmann {
// Maps an empty optional to JSON null and back. It has to be visible before the record conversions
// below are first instantiated, since those convert optional fields such as speaker and folder_id
// through it.
template <class T>
struct adl_serializer<std::optional<T>> {
  // An empty optional still yields a value, so its key is written with null and not left out.
  static void to_json(json& j, const std::optional<T>& o) {
    if (o) j = *o;
    else j = nullptr;
  }
  // Null clears whatever o held before. Any other value must convert to T, and nlohmann throws on
  // a type mismatch.
  static void from_json(const json& j, std::optional<T>& o) {
    if (j.is_null()) o.reset();
    else o = j.get<T>();
  }
};
}  // namespace nlohmann

namespace orvane::records {
// The generated to_json and from_json are found by argument-dependent lookup, so they must sit in
// the records' own namespace. Member names become the JSON keys. Reading uses at(), so an absent
// key throws even for an optional field; only an explicit null gives an empty one.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(TranscriptChunkPayload, id, start_ms, end_ms, text, speaker, device_id,
                                   client_updated_at)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(MeetingPayload, id, title, started_at, ended_at, duration_ms, language,
                                   folder_id, notes, device_id, client_updated_at)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(MeetingsPage, meetings, next_cursor)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(MeetingListItem, id, title, started_at, ended_at, duration_ms, status,
                                   has_summary, notes, folder_id)
}  // namespace orvane::records

namespace {

using namespace orvane;
using records::MeetingListItem;
using records::MeetingPayload;
using records::MeetingsPage;
using records::TranscriptChunkPayload;

// The last three entries put multi-byte UTF-8 and quotation marks into the text, so writers have
// to escape and readers have to unescape.
const char* const kWords[] = {"we", "should", "ship", "the", "quarterly", "report", "before", "friday",
                              "and", "then", "review", "what", "the", "customers", "said", "about", "pricing",
                              "señor", "café", "\"quoted\""};

// Builds repeatable text, so both sides of a ratio work on identical data. 13 has no common factor
// with the 20 words, so the index visits every entry before it repeats: seed 0 takes entries 0, 13
// and 6, giving "we customers before". Seeds that differ by 20 give the same sentence.
std::string sentence(int seed, int words) {
  std::string s;
  for (int i = 0; i < words; ++i) {
    if (i) s += ' ';
    s += kWords[(seed * 7 + i * 13) % (sizeof kWords / sizeof *kWords)];
  }
  return s;
}

std::vector<TranscriptChunkPayload> transcript() {
  std::vector<TranscriptChunkPayload> v;
  // Segments start 4 s apart and last 3.5 s: segment 2 runs from 8000 to 11500 ms. The
  // twelve-digit number keeps the ids equally long. Every fifth speaker is null, starting with
  // segment 0; the others are "you" for odd and "them" for even i, so both branches of an optional
  // field are measured.
  for (int i = 0; i < 5000; ++i)
    v.push_back({"5a0e7c1e-7f5b-5a3c-9d2e-" + std::to_string(100000000000 + i), i * 4000LL, i * 4000LL + 3500,
                 sentence(i, 16), i % 5 ? std::optional<std::string>(i % 2 ? "you" : "them") : std::nullopt,
                 "6fa459ea-ee8a-4ca4-894e-db77e160355e", 1765700000000LL + i});
  return v;
}

// Meetings start an hour apart and last half an hour. The 200-word notes make up most of the text,
// so this case leans on string handling, while the transcript has many small records. The folder
// is null for every third meeting and the language for all of them.
MeetingsPage meetings_page() {
  MeetingsPage page;
  for (int i = 0; i < 50; ++i)
    page.meetings.push_back({"0f8fad5b-d9cb-469f-a165-7086772895" + std::to_string(10 + i), "Weekly sync " + std::to_string(i),
                             1765700000000LL + i * 3600000LL, 1765700000000LL + i * 3600000LL + 1800000, 1800000,
                             std::nullopt, i % 3 ? std::optional<std::string>("c1d2e3f4-0000-4000-8000-000000000001") : std::nullopt,
                             sentence(i, 200), "6fa459ea-ee8a-4ca4-894e-db77e160355e", 1765700000000LL + i});
  page.next_cursor = "eyJvZmZzZXQiOjUwfQ";
  return page;
}

// Notes are null for every fourth item and has_summary alternates, so the writers meet both cases;
// folder_id is null throughout.
std::vector<MeetingListItem> meeting_list() {
  std::vector<MeetingListItem> v;
  for (int i = 0; i < 100; ++i)
    v.push_back({"0f8fad5b-d9cb-469f-a165-7086772895" + std::to_string(10 + i), "Weekly sync " + std::to_string(i),
                 1765700000000LL + i, 1765700000000LL + i + 1800000, 1800000, "done", i % 2 == 0,
                 i % 4 ? std::optional<std::string>(sentence(i, 40)) : std::nullopt, std::nullopt});
  return v;
}

// --- transcript -------------------------------------------------------------------

void BM_transcript_read_ours(benchmark::State& st) {
  // The input is made before the timed loop. The three transcript read benchmarks build it the
  // same way, so their times can be compared directly.
  std::string text = json::write(transcript());
  // DoNotOptimize keeps the compiler from dropping the unused result. The temporary is destroyed
  // inside the loop, so freeing it counts towards the time.
  for (auto _ : st) benchmark::DoNotOptimize(records::read_transcript_chunk_payloads_text(text));
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(text.size()));
}
void BM_transcript_read_nlohmann_parse(benchmark::State& st) {
  std::string text = json::write(transcript());
  for (auto _ : st) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(text.size()));
}
// Parses to a generic tree and then copies it into records, which ends with the same kind of
// result as our reader; the parse-only case stops at the tree.
void BM_transcript_read_nlohmann_parse_get(benchmark::State& st) {
  std::string text = json::write(transcript());
  for (auto _ : st) benchmark::DoNotOptimize(nlohmann::json::parse(text).get<std::vector<TranscriptChunkPayload>>());
}
void BM_transcript_write_ours(benchmark::State& st) {
  auto data = transcript();
  for (auto _ : st) benchmark::DoNotOptimize(json::write(data));
}
void BM_transcript_write_nlohmann_dump(benchmark::State& st) {
  // Converting the records happens here, outside the loop, so only dump() is timed.
  nlohmann::json value = transcript();
  for (auto _ : st) benchmark::DoNotOptimize(value.dump());
}
void BM_transcript_write_nlohmann_build_dump(benchmark::State& st) {
  auto data = transcript();
  // The tree is rebuilt on every pass, so this starts from records as our writer does. Parentheses
  // matter: braces could wrap the vector in another array.
  for (auto _ : st) benchmark::DoNotOptimize(nlohmann::json(data).dump());
}
// The posted body: the drain's direct writer against nlohmann's dump of the same body
// as a generic value.
void BM_transcript_body_ours(benchmark::State& st) {
  const auto chunks = transcript();
  for (auto _ : st) benchmark::DoNotOptimize(records::write_transcript_chunks_body(chunks));
}
void BM_transcript_body_nlohmann_dump(benchmark::State& st) {
  // The inner pair starts with a string, so nlohmann makes an object with the single key "chunks"
  // and not a nested array.
  json::Value body = {{"chunks", records::transcript_chunks_to_generic(transcript())}};
  for (auto _ : st) benchmark::DoNotOptimize(body.dump());
}

// --- meetings ---------------------------------------------------------------------

void BM_meetings_page_read_ours(benchmark::State& st) {
  // The page text comes from nlohmann's dump, which sorts object keys by name, so our reader gets
  // them in that order and not in the order of the record's fields.
  std::string text = nlohmann::json(meetings_page()).dump();
  for (auto _ : st) benchmark::DoNotOptimize(records::read_meetings_page_body(text));
}
void BM_meetings_page_read_nlohmann_parse(benchmark::State& st) {
  std::string text = nlohmann::json(meetings_page()).dump();
  for (auto _ : st) benchmark::DoNotOptimize(nlohmann::json::parse(text));
}
void BM_meetings_page_read_nlohmann_parse_get(benchmark::State& st) {
  std::string text = nlohmann::json(meetings_page()).dump();
  for (auto _ : st) benchmark::DoNotOptimize(nlohmann::json::parse(text).get<MeetingsPage>());
}
void BM_meeting_list_write_ours(benchmark::State& st) {
  auto data = meeting_list();
  for (auto _ : st) benchmark::DoNotOptimize(records::write_meeting_list(data));
}
void BM_meeting_list_write_nlohmann_dump(benchmark::State& st) {
  nlohmann::json value = meeting_list();
  for (auto _ : st) benchmark::DoNotOptimize(value.dump());
}
void BM_meeting_list_write_nlohmann_build_dump(benchmark::State& st) {
  auto data = meeting_list();
  for (auto _ : st) benchmark::DoNotOptimize(nlohmann::json(data).dump());
}

// Each benchmark is registered under its function name, and main looks results up by that text. A
// renamed function must be renamed in the pairs table too, or its ratio silently disappears.
BENCHMARK(BM_transcript_read_ours);
BENCHMARK(BM_transcript_read_nlohmann_parse);
BENCHMARK(BM_transcript_read_nlohmann_parse_get);
BENCHMARK(BM_transcript_write_ours);
BENCHMARK(BM_transcript_write_nlohmann_dump);
BENCHMARK(BM_transcript_write_nlohmann_build_dump);
BENCHMARK(BM_transcript_body_ours);
BENCHMARK(BM_transcript_body_nlohmann_dump);
BENCHMARK(BM_meetings_page_read_ours);
BENCHMARK(BM_meetings_page_read_nlohmann_parse);
BENCHMARK(BM_meetings_page_read_nlohmann_parse_get);
BENCHMARK(BM_meeting_list_write_ours);
BENCHMARK(BM_meeting_list_write_nlohmann_dump);
BENCHMARK(BM_meeting_list_write_nlohmann_build_dump);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has already removed the flags it knows, so anything left is a mistyped argument and
  // ends the run before measuring.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Must outlive the run, because the ratios below are read back from it.
  orvane::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The target is only printed beside the ratio; it is not compared and does not affect the exit
  // code.
  struct Pair { const char* ours; const char* theirs; const char* target; };
  const Pair pairs[] = {
      {"BM_transcript_read_ours", "BM_transcript_read_nlohmann_parse", "1.5"},
      {"BM_transcript_read_ours", "BM_transcript_read_nlohmann_parse_get", "1.5"},
      {"BM_transcript_write_ours", "BM_transcript_write_nlohmann_dump", "1.2"},
      {"BM_transcript_write_ours", "BM_transcript_write_nlohmann_build_dump", "1.2"},
      {"BM_transcript_body_ours", "BM_transcript_body_nlohmann_dump", "1.2"},
      {"BM_meetings_page_read_ours", "BM_meetings_page_read_nlohmann_parse", "1.5"},
      {"BM_meetings_page_read_ours", "BM_meetings_page_read_nlohmann_parse_get", "1.5"},
      {"BM_meeting_list_write_ours", "BM_meeting_list_write_nlohmann_dump", "1.2"},
      {"BM_meeting_list_write_ours", "BM_meeting_list_write_nlohmann_build_dump", "1.2"},
  };
  std::printf("\nratio ours/nlohmann (target at most)\n");
  for (const auto& p : pairs) {
    const auto *a = reporter.find(p.ours), *b = reporter.find(p.theirs);
    // A benchmark without a result, for instance one excluded by --benchmark_filter, drops its
    // pair from the table.
    if (!a || !b) continue;
    // Skips the three characters of "BM_" in both names. Below 1 our side used less CPU time; 3 ms
    // against 2 ms prints 1.50.
    std::printf("  %-28s vs %-42s %.2f  (%s)\n", p.ours + 3, p.theirs + 3, a->cpu_s / b->cpu_s, p.target);
  }
  benchmark::Shutdown();
}
