// The HTTP front end over real HTTP: page, ids, embedded files, setup,
// event stream, router behaviour and recovery, served by a Frontend on a
// free port in front of a broker the test controls.
#include "frontend/app.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "frontend/embedded.h"
#include "support/sse_client.h"

namespace kavex::frontend {
namespace {

using namespace std::chrono_literals;

// ---- Page template and ids ----

TEST(Page, ValuesBecomeStringLiteralsThatCannotBreakOut) {
  auto page = PageTemplate::Parse("<script>\n  const uuid = {{ .uuid}};\n  const gameID = {{.gameID }};\n</script>");
  ASSERT_TRUE(page.ok()) << page.error().Message();
  const std::string hostile[] = {
      "teal_42", "a\"b", "x';alert(1);//", "</script><script>alert(1)</script>", "line\nbreak\r\n",
      "back\\slash", "sep\u2028arator\u2029", "<!--", "`${x}`", "&amp;",
  };
  for (const std::string& value : hostile) {
    SCOPED_TRACE(value);
    const std::string html = page->Render({{"uuid", value}, {"gameID", value}});
    // The script still holds exactly its own two lines and its own end tag.
    EXPECT_EQ(html.find("</script>"), html.rfind("</script>"));
    EXPECT_EQ(std::count(html.begin(), html.end(), '\n'), 3);
    EXPECT_EQ(html.find("<!--"), std::string::npos);
    EXPECT_EQ(html.find("\u2028"), std::string::npos);
    // Each literal reads back as the value (a JSON string is a JavaScript one).
    std::smatch m;
    ASSERT_TRUE(std::regex_search(html, m, std::regex("const uuid = (\"[^\"\n]*\");")));
    EXPECT_EQ(nlohmann::json::parse(m[1].str()).get<std::string>(), value);
  }
  EXPECT_FALSE(PageTemplate::Parse("{{ .other}}").ok());
  EXPECT_FALSE(PageTemplate::Parse("{{ .uuid").ok());
}

TEST(Uniquer, IdsKeepTheirFormAndNeverRunOut) {
  Uniquer uniquer;
  const std::regex form("([a-z_ ]+)_([0-9]{1,4})");
  std::map<std::string, int> drawn;
  const std::set<std::string> words(UniquerWords().begin(), UniquerWords().end());
  ASSERT_EQ(UniquerWords().size(), 326u);
  // Two full lists and a bit more.
  for (int i = 0; i < 700; i++) {
    const std::string id = uniquer.New();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(id, m, form)) << id;
    EXPECT_TRUE(words.count(m[1].str())) << id;
    drawn[m[1].str()]++;
  }
  // Each list is used up before the next: after 652 draws every word came
  // twice ("peru" four times), and the rest are from the third list.
  for (const auto& [word, n] : drawn) {
    const int per_list = word == "peru" ? 2 : 1;
    EXPECT_GE(n, 2 * per_list) << word;
    EXPECT_LE(n, 3 * per_list) << word;
  }
}

// ---- The server ----

// A broker whose answers the test sets.
class FakeBroker : public EventsBroker {
 public:
  base::Result<FrontEndSet> GetGameConfig(const std::string& id) override {
    if (id == "boom") throw std::runtime_error("handler failure");
    std::lock_guard lock(mu_);
    setup_requests.push_back(id);
    if (fail_setup) return base::Error::New("error marshalling event message: <no setup>");
    return FrontEndSet{R"({"home_team":{"name":"Lions"}})", "down", ""};
  }
  std::shared_ptr<Remote::StubInterface> GetRemote() override { return nullptr; }
  base::Error StartGame(const std::string&) override { return {}; }
  std::shared_ptr<FrameQueue> StreamEventsTo(const std::string& id) override {
    auto queue = std::make_shared<FrameQueue>(100);
    queue->TryPush(MakeFrame(nullptr, "", UpdateData{}, ""));
    std::lock_guard lock(mu_);
    queues[id] = queue;
    return queue;
  }
  std::shared_ptr<FrameQueue> Queue(const std::string& id) {
    std::lock_guard lock(mu_);
    return queues.count(id) ? queues[id] : nullptr;
  }

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<FrameQueue>> queues;
  std::vector<std::string> setup_requests;
  bool fail_setup = false;
};

class Served : public testing::Test {
 protected:
  void SetUp() override {
    auto handler = NewHandler("", "local", broker);
    ASSERT_TRUE(handler.ok()) << handler.error().Message();
    auto frontend = Frontend::Listen("127.0.0.1", 0, *handler);
    ASSERT_TRUE(frontend.ok()) << frontend.error().Message();
    server = *frontend;
    port = server->Port();
    serving = std::thread([this] { served = server->Serve(); });
  }
  void TearDown() override {
    if (!server) return;
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 5s);
    EXPECT_TRUE(server->Stop(ctx).ok());
    cancel();
    serving.join();
    EXPECT_TRUE(served.ok()) << served.Message();
  }
  httplib::Client Client() {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(10, 0);
    return c;
  }
  std::string Embedded(const std::string& path) {
    for (const EmbeddedFile& f : EmbeddedFiles()) {
      if (path == f.path) return std::string(f.data, f.size);
    }
    return "";
  }

  std::shared_ptr<FakeBroker> broker = std::make_shared<FakeBroker>();
  std::shared_ptr<Frontend> server;
  int port = 0;
  std::thread serving;
  base::Error served;
};

TEST_F(Served, PageCarriesAFreshIdOnEveryLoad) {
  auto client = Client();
  std::set<std::string> ids;
  // More loads than the word list has words.
  for (int i = 0; i < 330; i++) {
    auto res = client.Get("/");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << "load " << i + 1;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(res->body, m, std::regex("const uuid = \"([^\"]*)\";"))) << res->body;
    ids.insert(m[1].str());
    if (i == 0) {
      EXPECT_NE(res->body.find("const gameID = \"local\";"), std::string::npos);
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
      for (const char* id : {"id=\"kavexbot-view\"", "id=\"kavexbot-head\"", "id=\"kavexbot-page\"", "id=\"app\""}) {
        EXPECT_NE(res->body.find(id), std::string::npos) << id;
      }
      // Nothing is loaded from outside the server.
      EXPECT_EQ(res->body.find("http://"), std::string::npos);
      EXPECT_EQ(res->body.find("https://"), std::string::npos);
    }
  }
  EXPECT_GT(ids.size(), 320u);
}

TEST_F(Served, EmbeddedFilesWithTypesRangesAndConditionalRequests) {
  auto client = Client();
  struct Case {
    const char* path;
    const char* file;
    const char* type;
  };
  for (const Case& c : {Case{"/favicon.png", "favicon.png", "image/png"},
                        Case{"/images/ball.png", "images/ball.png", "image/png"},
                        Case{"/js/bundle.js", "js/bundle.js", "text/javascript; charset=utf-8"}}) {
    SCOPED_TRACE(c.path);
    auto res = client.Get(c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, Embedded(c.file));
    EXPECT_EQ(res->get_header_value("Content-Type"), c.type);
    const std::string etag = res->get_header_value("ETag");
    ASSERT_FALSE(etag.empty());
    auto again = client.Get(c.path, {{"If-None-Match", etag}});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 304);
    EXPECT_TRUE(again->body.empty());
    auto part = client.Get(c.path, {{"Range", "bytes=1-4"}});
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 206);
    EXPECT_EQ(part->body, Embedded(c.file).substr(1, 4));
  }
  for (const char* missing : {"/index.html", "/external/x.css", "/js/none.js", "/loader.gif", "/static/dist/index.html"}) {
    auto res = client.Get(missing);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << missing;
  }
}

// One request and what its answer must be; empty texts are not checked.
struct Exchange {
  std::string method;
  std::string path;
  std::string body;
  int status;
  std::string location;
  std::string answer;
};

// Sends each request in turn (some rely on the ones before) and checks its
// answer.
void ExpectAnswers(httplib::Client& client, const std::vector<Exchange>& exchanges) {
  for (const Exchange& e : exchanges) {
    SCOPED_TRACE(e.method + " " + e.path);
    httplib::Result res = e.method == "GET"     ? client.Get(e.path)
                          : e.method == "POST"  ? client.Post(e.path, e.body, "application/json")
                          : e.method == "PATCH" ? client.Patch(e.path, e.body, "application/json")
                                                : client.Delete(e.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, e.status);
    if (!e.location.empty()) {
      EXPECT_EQ(res->get_header_value("Location"), e.location);
    }
    if (!e.answer.empty()) {
      EXPECT_EQ(res->body, e.answer);
    }
  }
}

TEST_F(Served, RouterRedirectsRefusesAndRecovers) {
  auto client = Client();
  client.set_follow_location(false);
  ExpectAnswers(client, {
                            {"GET", "/setup/local/teal_1/", "", 301, "/setup/local/teal_1", ""},
                            {"POST", "/remote/next-turn/", "", 307, "/remote/next-turn", ""},
                            {"GET", "/nowhere/at/all", "", 404, "", ""},
                            {"DELETE", "/remote/next-turn", "", 405, "", ""},
                            // A handler that throws answers 500, and the server goes on.
                            {"GET", "/setup/local/boom", "", 500, "", ""},
                            {"GET", "/setup/local/fine", "", 200, "", ""},
                            // No Remote client yet: 500 with an empty object, for every remote route.
                            {"POST", "/remote/pause-resume", "", 500, "", "{}"},
                            {"POST", "/remote/next-turn", "", 500, "", "{}"},
                            {"POST", "/remote/next-order", "", 500, "", "{}"},
                            {"PATCH", "/remote/players/away/7", R"({"X":1,"Y":2})", 500, "", ""},
                            // Bodies are bounded.
                            {"PATCH", "/remote/players/away/7", std::string(kMaxRequestBody + 1, ' '), 413, "", ""},
                        });
}

TEST_F(Served, SetupAnswersTheBrokersDocumentOrItsError) {
  auto client = Client();
  auto ok = client.Get("/setup/local/teal_1");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, R"({"game_setup":{"home_team":{"name":"Lions"}},"connection_state":"down"})");
  EXPECT_EQ(broker->setup_requests.back(), "teal_1");
  broker->fail_setup = true;
  auto failed = client.Get("/setup/local/teal_1");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 502);
  EXPECT_EQ(nlohmann::json::parse(failed->body),
            nlohmann::json({{"error", "error marshalling event message: <no setup>"}}));
}

TEST_F(Served, StreamSendsFramesAndPingsAndEndsWhenTheQueueCloses) {
  e2e::SSEReader reader("127.0.0.1", port, "/game-state/local/teal_9");
  ASSERT_TRUE(reader.WaitFor([](auto& m) { return !m.empty(); }));
  EXPECT_EQ(reader.Status(), 200);
  EXPECT_EQ(reader.ContentType(), "text/event-stream");
  const auto first = reader.Messages()[0];
  EXPECT_FALSE(first.named);
  EXPECT_EQ(nlohmann::json::parse(first.data)["game_event"], nullptr);

  // Silence: a ping every 500 ms.
  ASSERT_TRUE(reader.WaitForEvent("ping", 3));
  auto messages = reader.Messages();
  std::vector<std::chrono::steady_clock::time_point> pings;
  for (const auto& m : messages) {
    if (m.event == "ping") {
      EXPECT_EQ(m.data, "ping");
      pings.push_back(m.at);
    }
  }
  EXPECT_GE(pings[2] - pings[1], 400ms);
  EXPECT_LE(pings[2] - pings[1], 1500ms);

  auto queue = broker->Queue("teal_9");
  ASSERT_NE(queue, nullptr);
  UpdateData update;
  update.GameEvent = R"({"x":"\u003c/script\u003e"})";
  update.TimeRemaining = "01:02";
  ASSERT_TRUE(queue->TryPush(MakeFrame(nullptr, "goal", update, "up")));
  ASSERT_TRUE(reader.WaitForEvent("goal"));
  const auto goal = reader.Messages().back();
  EXPECT_EQ(goal.data, MarshalUpdate(update));
  EXPECT_EQ(nlohmann::json::parse(goal.data)["game_event"]["x"], "</script>");

  queue->Close();
  EXPECT_TRUE(reader.WaitEnded());
}

TEST_F(Served, HundredsOfOpenStreamsDoNotHoldUpOtherRequests) {
  // Opened in groups: the HTTP library listens with a backlog of 5, so 300
  // connections at once would wait on the clients' SYN retries instead.
  std::vector<std::unique_ptr<e2e::SSEReader>> streams;
  for (int i = 0; i < 300; i++) {
    streams.push_back(std::make_unique<e2e::SSEReader>("127.0.0.1", port, "/game-state/local/s" + std::to_string(i)));
    if (streams.size() % 20 == 0) {
      for (size_t j = streams.size() - 20; j < streams.size(); j++) {
        ASSERT_TRUE(streams[j]->WaitFor([](auto& m) { return !m.empty(); })) << "stream " << j;
      }
    }
  }
  auto client = Client();
  ExpectAnswers(client, {
                            {"GET", "/", "", 200, "", ""},
                            {"GET", "/setup/local/s1", "", 200, "", ""},
                            // Answered, by the fake's lack of a Remote client.
                            {"POST", "/remote/next-turn", "", 500, "", ""},
                        });
  // A stop ends every open stream (TearDown checks the stop itself).
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 5s);
  EXPECT_TRUE(server->Stop(ctx).ok());
  cancel();
  for (auto& s : streams) EXPECT_TRUE(s->WaitEnded(5s));
}

}  // namespace
}  // namespace kavex::frontend
