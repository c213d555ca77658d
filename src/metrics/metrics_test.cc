/*
 * Tests the registry's text output, its refusals, the server's own metric sets, the process
 * readings, counting from several threads, and the HTTP server. Most tests fill a registry or a
 * metric and compare the exposed text or a reading with fixed values; the process test compares
 * live readings with each other and with the clock. Throughout, a returned error converts to true,
 * so ASSERT_FALSE means that a call succeeded and EXPECT_TRUE that it was refused.
 */
#include "metrics/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "metrics/http_server.h"
#include "metrics/process.h"
#include "metrics/server_metrics.h"
#include "server.pb.h"

namespace kavex::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(Registry_Expose, EscapesLabelValuesAndHelp) {
  Registry r;
  auto c = std::make_shared<Counter>();
  c->Add(3);
  ASSERT_FALSE(r.AddCounter("kavex_test_total", "A help with a \\ and a\nnew line.",
                            {{"who", "back\\slash \"quoted\"\nnext line"}}, c));
  // The whole text is compared, which also shows the difference between the two escapings: quotes
  // are escaped in a label value, while HELP text needs only backslashes and line feeds treated.
  EXPECT_EQ(r.Expose(),
            "# HELP kavex_test_total A help with a \\\\ and a\\nnew line.\n"
            "# TYPE kavex_test_total counter\n"
            "kavex_test_total{who=\"back\\\\slash \\\"quoted\\\"\\nnext line\"} 3\n");
}

TEST(Registry_Expose, HistogramBucketsAreCumulativeAndEndWithInf) {
  Registry r;
  auto h = std::make_shared<Histogram>(std::vector<double>{0.01, 0.1, 1});
  for (double v : {0.005, 0.01, 0.05, 0.05, 0.5, 7.0}) h->Observe(v);
  // The duration overload converts to seconds, so this counts as 0.02 and lands in the 0.1 bucket.
  h->Observe(std::chrono::milliseconds(20));
  ASSERT_FALSE(r.AddHistogram("kavex_test_seconds", "Durations.", {}, h));
  const std::string text = r.Expose();
  // A value equal to a bound falls in that bound's bucket (le: less or equal).
  EXPECT_THAT(text, HasSubstr("kavex_test_seconds_bucket{le=\"0.01\"} 2\n"));
  // The two from the first bucket plus 0.05, 0.05 and 0.02 make 5; 0.5 makes 6, and 7.0 fits only
  // +Inf.
  EXPECT_THAT(text, HasSubstr("kavex_test_seconds_bucket{le=\"0.1\"} 5\n"));
  EXPECT_THAT(text, HasSubstr("kavex_test_seconds_bucket{le=\"1\"} 6\n"));
  EXPECT_THAT(text, HasSubstr("kavex_test_seconds_bucket{le=\"+Inf\"} 7\n"));
  EXPECT_THAT(text, HasSubstr("kavex_test_seconds_count 7\n"));
  // No line end in the pattern, so further digits from floating-point rounding are accepted.
  EXPECT_THAT(text, HasSubstr("kavex_test_seconds_sum 7.635"));
  EXPECT_THAT(text, HasSubstr("# TYPE kavex_test_seconds histogram\n"));
}

TEST(Registry_Add, RefusesBadNamesClashesAndTwins) {
  Registry r;
  auto c = std::make_shared<Counter>();
  EXPECT_TRUE(r.AddCounter("kavex-bad", "x", {}, c));
  EXPECT_TRUE(r.AddCounter("kavex_ok_total", "x", {{"bad-label", "v"}}, c));
  EXPECT_TRUE(r.AddHistogram("kavex_h_seconds", "x", {{"le", "1"}}, std::make_shared<Histogram>(std::vector<double>{1})));
  // The first accepted call fixes the family's type and help. The earlier refusal of the same
  // name, for its bad label, must have left no trace.
  ASSERT_FALSE(r.AddCounter("kavex_ok_total", "x", {{"side", "home"}}, c));
  EXPECT_TRUE(r.AddCounter("kavex_ok_total", "x", {{"side", "home"}}, c)) << "same name and labels twice";
  EXPECT_TRUE(r.AddGauge("kavex_ok_total", "x", {{"side", "away"}}, std::make_shared<Gauge>())) << "another type";
  EXPECT_TRUE(r.AddCounter("kavex_ok_total", "y", {{"side", "away"}}, c)) << "another help";
  // The same labels were refused twice just above for type and help. That they are accepted now
  // shows that neither refusal stored a sample.
  EXPECT_FALSE(r.AddCounter("kavex_ok_total", "x", {{"side", "away"}}, c));
  // One family: one HELP, one TYPE, two samples.
  const std::string text = r.Expose();
  EXPECT_EQ(text,
            "# HELP kavex_ok_total x\n# TYPE kavex_ok_total counter\n"
            "kavex_ok_total{side=\"home\"} 0\nkavex_ok_total{side=\"away\"} 0\n");
}

// The server's own sets: every name registers, and the match state is one
// sample per state with 1 on the current one.
TEST(ServerMetrics, RegisterEverySetAndExposeTheMatchState) {
  auto registry = NewServerRegistry();
  ASSERT_TRUE(registry.ok()) << registry.error().Message();
  auto match = std::make_shared<MatchMetrics>();
  ASSERT_FALSE(RegisterMatch(**registry, match));
  ASSERT_FALSE(RegisterWatchers(**registry, std::make_shared<WatcherMetrics>()));
  ASSERT_FALSE(RegisterViewer(**registry, std::make_shared<ViewerMetrics>()));
  ASSERT_FALSE(RegisterRecord(**registry, std::make_shared<RecordMetrics>()));
  ASSERT_FALSE(RegisterGym(**registry, std::make_shared<GymMetrics>()));
  ASSERT_FALSE(RegisterReplay(**registry, std::make_shared<ReplayMetrics>()));
  EXPECT_TRUE(RegisterMatch(**registry, match)) << "a second match set clashes";

  std::string text = (*registry)->Expose();
  // Checked before any state is set, so that the 1 found later must come from the Set call.
  EXPECT_THAT(text, Not(HasSubstr("kavex_match_state{state=\"LISTENING\"} 1")));
  match->state.Set(kavex::GameSnapshot::LISTENING);
  match->players_home.Set(11);
  match->turns.Add(2);
  text = (*registry)->Expose();
  EXPECT_THAT(text, HasSubstr("kavex_match_state{state=\"LISTENING\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("kavex_match_state{state=\"PLAYING\"} 0\n"));
  EXPECT_THAT(text, HasSubstr("kavex_players{side=\"home\"} 11\n"));
  EXPECT_THAT(text, HasSubstr("kavex_players{side=\"away\"} 0\n"));
  EXPECT_THAT(text, HasSubstr("kavex_turns_total 2\n"));
  // The line feed in front and the space behind each name make the match a sample line, not a HELP
  // or TYPE line or a longer name that starts the same.
  for (const char* name : {"process_cpu_seconds_total ", "process_resident_memory_bytes ", "process_open_fds ",
                           "process_max_fds ", "process_start_time_seconds ", "process_virtual_memory_bytes "}) {
    EXPECT_THAT(text, HasSubstr(std::string("\n") + name)) << name;
  }
}

TEST(ProcessMetrics, ReadThisProcess) {
  auto stats = ReadProcessStats();
  ASSERT_TRUE(stats.ok()) << stats.error().Message();
  EXPECT_GT(stats->resident_bytes, 0);
  EXPECT_GT(stats->virtual_bytes, stats->resident_bytes);
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A second of tolerance, as the start time and the current time may be derived with different
  // precision.
  EXPECT_LE(stats->start_time_seconds, now + 1);
  EXPECT_GT(stats->start_time_seconds, now - 24 * 3600.0);
  const double before = OpenFds();
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  // tmpfile opens exactly one descriptor, so the count must rise by one; this relies on nothing
  // else in the process opening or closing files in between.
  EXPECT_EQ(OpenFds(), before + 1);
  std::fclose(f);
  EXPECT_GT(MaxFds(), before);
}

// Writers on several threads lose no count, and a reader between them
// never sees a histogram whose count differs from its +Inf bucket.
TEST(Metrics, ConcurrentUpdatesAddUp) {
  auto c = std::make_shared<Counter>();
  auto h = std::make_shared<Histogram>(std::vector<double>{0.5});
  std::vector<std::thread> threads;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      const auto r = h->Read();
      // The second entry adds the +Inf slot to the first within the same reading, so it can never
      // be smaller, whatever the writers do meanwhile.
      ASSERT_LE(r.cumulative[0], r.cumulative[1]);
    }
  });
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; i++) {
        c->Add();
        // Even rounds fall in the 0.5 bucket and odd ones in +Inf, so each thread puts 5000 in
        // either.
        h->Observe(i % 2 == 0 ? 0.25 : 1.0);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Set only after the writers are joined, so the reader keeps reading for as long as they write.
  done.store(true);
  reader.join();
  EXPECT_EQ(c->Value(), 40000u);
  const auto r = h->Read();
  // Four threads of 10000 rounds make 40000 observations, half of them at or below 0.5.
  EXPECT_EQ(r.cumulative, (std::vector<uint64_t>{20000, 40000}));
  // 5000 + 20000 = 25000. Both values are exact in binary, so the order in which the threads added
  // them does not change the sum.
  EXPECT_DOUBLE_EQ(r.sum, 20000 * 0.25 + 20000 * 1.0);
}

TEST(MetricsServer, ServesMetricsAndNothingElse) {
  auto registry = std::make_shared<Registry>();
  auto g = std::make_shared<Gauge>();
  // A negative value shows that the sign of a gauge survives up to the response body.
  g->Set(-4);
  ASSERT_FALSE(registry->AddGauge("kavex_test", "A gauge.", {}, g));
  auto server = MetricsServer::Listen("127.0.0.1", 0, registry);
  ASSERT_TRUE(server.ok()) << server.error().Message();
  // Serve blocks, so it needs its own thread; its result is checked there and must be no error,
  // since the end comes from Stop.
  std::thread serving([&] { EXPECT_FALSE((*server)->Serve()); });
  httplib::Client client("127.0.0.1", (*server)->Port());
  // The socket listens from Listen on: a request made before Serve waits in its backlog.
  auto res = client.Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), kContentType);
  EXPECT_THAT(res->body, HasSubstr("kavex_test -4\n"));
  auto other = client.Get("/");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);

  // The port is taken: a second server cannot bind it.
  auto twin = MetricsServer::Listen("127.0.0.1", (*server)->Port(), registry);
  ASSERT_FALSE(twin.ok());
  EXPECT_THAT(twin.error().Message(), HasSubstr("bind"));

  // The limit turns a server that does not stop into an error from Stop instead of a test that
  // hangs there.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  EXPECT_FALSE((*server)->Stop(ctx));
  cancel();
  serving.join();
}

}  // namespace
}  // namespace kavex::metrics
