// The metrics of the real program, scraped by a real Prometheus server: a
// headless `kavex play` with its metrics port, 22 bots playing, and
// Prometheus (started here on a free port, scraping every second) answering
// queries about what it scraped. promtool checks one scrape.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "field/match.h"
#include "support/bots.h"
#include "support/channel.h"
#include "support/free_port.h"
#include "support/program.h"
#include "support/wait.h"

namespace kavex::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPrometheus = "/usr/bin/prometheus";
constexpr const char* kPromtool = "/usr/bin/promtool";

// The result of an instant query, or null when Prometheus did not answer.
nlohmann::json Query(httplib::Client& prometheus, const std::string& query) {
  auto res = prometheus.Get("/api/v1/query", httplib::Params{{"query", query}}, httplib::Headers{});
  if (!res || res->status != 200) return nullptr;
  const auto doc = nlohmann::json::parse(res->body, nullptr, false);
  if (doc.is_discarded() || doc.value("status", "") != "success") return nullptr;
  return doc["data"]["result"];
}

// The value of the only sample of a query's result, or nothing.
std::optional<double> OnlyValue(const nlohmann::json& result) {
  if (!result.is_array() || result.size() != 1) return std::nullopt;
  return std::stod(result[0]["value"][1].get<std::string>());
}

// Asks `query` until `accept` takes its result, at most `limit`.
template <typename Accept>
nlohmann::json WaitForResult(httplib::Client& prometheus, const std::string& query, Accept accept,
                             std::chrono::seconds limit) {
  nlohmann::json result;
  Eventually([&] { return accept(result = Query(prometheus, query)); }, limit, 200ms);
  return result;
}

TEST(MetricsE2E, PrometheusScrapesAMatchAndPromtoolFindsNoProblem) {
  ASSERT_EQ(::access(kPrometheus, X_OK), 0) << "scripts/install-deps.sh installs prometheus";
  TempDir dir("kavex-metrics");
  const int grpc = FreePort(), metrics = FreePort(), web = FreePort();

  // Turns of about 20 ms: the match lasts minutes, long enough for several
  // scrapes with every player on the field.
  Program kavex({"play", "--headless", "--quiet", "--grpc-port", std::to_string(grpc), "--metrics-port",
                 std::to_string(metrics), "--listening-duration", "20ms", "--get-ready-duration", "10ms"},
                dir.Path("kavex.err"));
  ASSERT_TRUE(kavex.started());

  std::ofstream(dir.Path("prometheus.yml")) << "global:\n"
                                               "  scrape_interval: 1s\n"
                                               "  evaluation_interval: 1s\n"
                                               "scrape_configs:\n"
                                               "  - job_name: kavex\n"
                                               "    static_configs:\n"
                                               "      - targets: ['127.0.0.1:"
                                            << metrics << "']\n";
  auto prometheus = Program::Command({kPrometheus, "--config.file=" + dir.Path("prometheus.yml"),
                                      "--storage.tsdb.path=" + dir.Path("data"),
                                      "--web.listen-address=127.0.0.1:" + std::to_string(web), "--log.level=warn"},
                                     dir.Path("prometheus.out"));
  ASSERT_TRUE(prometheus->started());

  BotSquad bots(LocalAddress(grpc));
  ASSERT_TRUE(bots.WaitForTurn(5, 60s)) << ReadFile(dir.Path("kavex.err"));

  httplib::Client api("127.0.0.1", web);
  api.set_read_timeout(10, 0);
  // Two scrapes at least, the second one after more turns.
  const auto first = OnlyValue(WaitForResult(
      api, "kavex_turns_total", [](const nlohmann::json& r) { return OnlyValue(r).value_or(0) > 0; }, 60s));
  ASSERT_TRUE(first.has_value()) << ReadFile(dir.Path("prometheus.out"));
  const auto later = OnlyValue(WaitForResult(
      api, "kavex_turns_total", [&](const nlohmann::json& r) { return OnlyValue(r).value_or(0) > *first; }, 60s));
  ASSERT_TRUE(later.has_value());
  EXPECT_GT(*later, *first);
  const auto rate = OnlyValue(WaitForResult(
      api, "rate(kavex_turns_total[5s])", [](const nlohmann::json& r) { return OnlyValue(r).value_or(0) > 0; }, 60s));
  EXPECT_GT(rate.value_or(0), 0) << "turns per second as Prometheus computes them";

  const nlohmann::json players = WaitForResult(
      api, "kavex_players", [](const nlohmann::json& r) { return r.is_array() && r.size() == 2; }, 30s);
  ASSERT_TRUE(players.is_array() && players.size() == 2) << players.dump();
  for (const auto& sample : players) {
    EXPECT_TRUE(sample["metric"].value("side", "") == "home" || sample["metric"].value("side", "") == "away")
        << sample.dump();
    EXPECT_EQ(sample["value"][1], "11") << sample.dump();
  }
  const auto listening = OnlyValue(Query(api, "sum(kavex_match_state)"));
  EXPECT_EQ(listening.value_or(-1), 1) << "one state at a time";
  const auto up = OnlyValue(Query(api, "up{job=\"kavex\"}"));
  EXPECT_EQ(up.value_or(0), 1);

  // One scrape, as Prometheus gets it, through promtool's linter.
  httplib::Client scrape("127.0.0.1", metrics);
  auto res = scrape.Get("/metrics");
  ASSERT_TRUE(res && res->status == 200);
  for (const char* name : {"kavex_turn_duration_seconds_bucket{le=\"+Inf\"}", "kavex_order_sets_total{outcome=\"in_time\"}",
                           "kavex_watchers ", "process_cpu_seconds_total "}) {
    EXPECT_NE(res->body.find(name), std::string::npos) << name << "\n" << res->body;
  }
  const std::string lint = dir.Path("promtool.out");
  FILE* promtool = ::popen((std::string(kPromtool) + " check metrics >" + lint + " 2>&1").c_str(), "w");
  ASSERT_NE(promtool, nullptr);
  std::fwrite(res->body.data(), 1, res->body.size(), promtool);
  const int status = ::pclose(promtool);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(lint);
  EXPECT_EQ(ReadFile(lint), "") << "promtool reports problems";

  bots.Stop();
  const auto stopped = prometheus->Stop(SIGTERM, 20s);
  EXPECT_TRUE(stopped && WIFEXITED(*stopped) && WEXITSTATUS(*stopped) == 0) << ReadFile(dir.Path("prometheus.out"));
  kavex.Signal(SIGTERM);
  const auto exit = kavex.WaitExit(30s);
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(WIFEXITED(*exit) && WEXITSTATUS(*exit) == 0) << ReadFile(dir.Path("kavex.err"));
}

}  // namespace
}  // namespace kavex::e2e
