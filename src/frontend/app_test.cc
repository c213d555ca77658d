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
#include "support/raw_http.h"
#include "support/sse_client.h"

namespace kavex::frontend {
namespace {

using namespace std::chrono_literals;

// ---- Page template and ids ----

TEST(Page, ValuesBecomeStringLiteralsThatCannotBreakOut) {
  // The uneven spaces inside the braces are deliberate: both spellings have to be recognised.
  auto page = PageTemplate::Parse("<script>\n  const uuid = {{ .uuid}};\n  const gameID = {{.gameID }};\n</script>");
  ASSERT_TRUE(page.ok()) << page.error().Message();
  // Each value attacks a different boundary: the string's own quotes, the script's end tag, raw
  // line breaks, the escape character, the Unicode line separators that older JavaScript treats as
  // line ends, the HTML comment opener, template literals and entities.
  const std::string hostile[] = {
      "teal_42", "a\"b", "x';alert(1);//", "</script><script>alert(1)</script>", "line\nbreak\r\n",
      "back\\slash", "sep\u2028arator\u2029", "<!--", "`${x}`", "&amp;",
  };
  for (const std::string& value : hostile) {
    SCOPED_TRACE(value);
    const std::string html = page->Render({{"uuid", value}, {"gameID", value}});
    // The script still holds exactly its own two lines and its own end tag.
    EXPECT_EQ(html.find("</script>"), html.rfind("</script>"));
    // The template itself has three line breaks, so a fourth would have to come from a value.
    EXPECT_EQ(std::count(html.begin(), html.end(), '\n'), 3);
    EXPECT_EQ(html.find("<!--"), std::string::npos);
    EXPECT_EQ(html.find("\u2028"), std::string::npos);
    // Each literal reads back as the value (a JSON string is a JavaScript one).
    std::smatch m;
    // The pattern allows no quote inside the literal, not even one behind a backslash, so a"b must
    // be written with a numeric escape to match.
    ASSERT_TRUE(std::regex_search(html, m, std::regex("const uuid = (\"[^\"\n]*\");")));
    EXPECT_EQ(nlohmann::json::parse(m[1].str()).get<std::string>(), value);
  }
  // An unknown name and an unclosed brace both have to fail at parsing, before any page is served.
  EXPECT_FALSE(PageTemplate::Parse("{{ .other}}").ok());
  EXPECT_FALSE(PageTemplate::Parse("{{ .uuid").ok());
}

TEST(Uniquer, IdsKeepTheirFormAndNeverRunOut) {
  Uniquer uniquer;
  // Words may themselves hold underscores or spaces. Digits are not in the first group, so the
  // split falls at the last underscore, the one before the number.
  const std::regex form("([a-z_ ]+)_([0-9]{1,4})");
  std::map<std::string, int> drawn;
  const std::set<std::string> words(UniquerWords().begin(), UniquerWords().end());
  // The counts below rest on this size: 700 draws are two lists of 326 and 48 from a third.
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
    // The list holds "peru" twice, so its bounds are 4 and 6 where any other word has 2 and 3.
    const int per_list = word == "peru" ? 2 : 1;
    EXPECT_GE(n, 2 * per_list) << word;
    EXPECT_LE(n, 3 * per_list) << word;
  }
}

// ---- The server ----

// A broker whose answers the test sets.
class FakeBroker : public AppBroker {
 public:
  base::Result<FrontEndSet> GetGameConfig(const std::string& id) override {
    // The id "boom" stands in for a handler that fails by exception. It throws before the lock is
    // taken and before the request is recorded.
    if (id == "boom") throw std::runtime_error("handler failure");
    std::lock_guard lock(mu_);
    setup_requests.push_back(id);
    if (fail_setup) return base::Error::New("error marshalling event message: <no setup>");
    // The game setup is raw JSON text, followed by the connection state and an empty replay part.
    return FrontEndSet{R"({"home_team":{"name":"Lions"}})", "down", ""};
  }
  // With no client, every remote route takes its not-connected path, so those answers can be
  // tested without a gRPC server.
  std::shared_ptr<Remote::StubInterface> GetRemote() override { return nullptr; }
  base::Error StartGame(const std::string&) override { return {}; }
  std::shared_ptr<FrameQueue> StreamEventsTo(const std::string& id) override {
    auto queue = std::make_shared<FrameQueue>(100);
    // Queued before the stream is handed over, so each stream has something to send at once. Tests
    // wait for this first message as proof that their stream is open.
    queue->TryPush(MakeFrame(nullptr, "", UpdateData{}, ""));
    std::lock_guard lock(mu_);
    // A second stream under the same id replaces the first, which is what the identity check in
    // StopStreamingTo relies on.
    queues[id] = queue;
    return queue;
  }
  void StopStreamingTo(const std::string& id, const std::shared_ptr<FrameQueue>& queue) override {
    std::lock_guard lock(mu_);
    // Counts only the queue now registered for the id; the end of a replaced stream leaves no
    // entry.
    if (queues.count(id) && queues[id] == queue) ended.push_back(id);
  }
  std::shared_ptr<FrameQueue> Queue(const std::string& id) {
    std::lock_guard lock(mu_);
    return queues.count(id) ? queues[id] : nullptr;
  }

  // Handlers run on the server's threads while a test looks at the broker from its own, hence the
  // lock in the methods that touch the containers.
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<FrameQueue>> queues;
  std::vector<std::string> setup_requests;
  std::vector<std::string> ended;  // streams whose client left
  bool fail_setup = false;
};

// Runs a real Frontend for each test. SetUp binds it and starts Serve on a thread; TearDown stops
// it, joins that thread and then checks both results. Tests steer the answers through `broker` and
// connect to `port`.
class Served : public testing::Test {
 protected:
  // What the server is made with; a fixture may tighten it.
  virtual ServerLimits Limits() { return {}; }
  void SetUp() override {
    auto handler = NewHandler("", "local", broker);
    ASSERT_TRUE(handler.ok()) << handler.error().Message();
    // Port 0 lets the system choose a free one, read back below, so tests do not compete for a
    // fixed port.
    auto frontend = Frontend::Listen("127.0.0.1", 0, *handler, Limits());
    ASSERT_TRUE(frontend.ok()) << frontend.error().Message();
    server = *frontend;
    port = server->Port();
    serving = std::thread([this] { served = server->Serve(); });
  }
  void TearDown() override {
    // Null when SetUp gave up before the server existed, in which case no thread was started and
    // there is nothing to join.
    if (!server) return;
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 5s);
    // A test may already have stopped the server itself, as the one with hundreds of streams does,
    // so a second Stop has to succeed as well.
    EXPECT_TRUE(server->Stop(ctx).ok());
    cancel();
    // `served` is written by the serving thread and may be read only after this join.
    serving.join();
    EXPECT_TRUE(served.ok()) << served.Message();
  }
  httplib::Client Client() {
    httplib::Client c("127.0.0.1", port);
    // Bounds the wait, so that a server that hangs fails the test instead of stalling it.
    c.set_read_timeout(10, 0);
    return c;
  }
  // Returns the bytes as embedded, to compare with what came over HTTP; an unknown path gives an
  // empty text.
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
    // Matching the literal in the page also shows that the template was filled in and not sent
    // raw.
    ASSERT_TRUE(std::regex_search(res->body, m, std::regex("const uuid = \"([^\"]*)\";"))) << res->body;
    ids.insert(m[1].str());
    // These parts do not depend on the id, so checking them on the first load is enough.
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
  // The 330 loads use up the list of 326 words and draw 4 more from the next one. The bound leaves
  // room for up to 9 repeated ids instead of demanding that all differ.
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
    // The tag is sent back exactly as received, quotes included, and has to give a 304 without a
    // body.
    auto again = client.Get(c.path, {{"If-None-Match", etag}});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 304);
    EXPECT_TRUE(again->body.empty());
    const std::string whole = Embedded(c.file);
    struct Range {
      std::string field;
      int status;
      std::string body;
    };
    // The cases cover the branches of the range parser: a closed range, a suffix, an open end, an
    // end past the file that is cut to its last byte, and a start past the file that is refused.
    // Positions are inclusive, so "1-4" is four bytes from offset 1.
    for (const Range& r : {Range{"bytes=1-4", 206, whole.substr(1, 4)},
                           Range{"bytes=-3", 206, whole.substr(whole.size() - 3)},
                           Range{"bytes=5-", 206, whole.substr(5)},
                           Range{"bytes=2-999999999", 206, whole.substr(2)},
                           Range{"bytes=999999999-", 416, ""},
                           // Several ranges, or another unit: the whole file.
                           Range{"bytes=0-1,4-5", 200, whole},
                           Range{"lines=1-2", 200, whole}}) {
      SCOPED_TRACE(r.field);
      auto part = client.Get(c.path, {{"Range", r.field}});
      ASSERT_TRUE(part);
      EXPECT_EQ(part->status, r.status);
      EXPECT_EQ(part->body, r.body);
      if (r.status == 416) {
        // A refused range still has to tell the client the file's full size.
        EXPECT_EQ(part->get_header_value("Content-Range"), "bytes */" + std::to_string(whole.size()));
      }
    }
  }
  // These miss for different reasons. The page is served at "/" alone, so neither index.html path
  // has a route; the two under /external and /js reach the embedded lookup and find nothing; and
  // /loader.gif is looked for on disk, below the empty root given in SetUp.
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
    // Any method other than GET, POST and PATCH is sent as DELETE. The body is used for POST and
    // PATCH only.
    httplib::Result res = e.method == "GET"     ? client.Get(e.path)
                          : e.method == "POST"  ? client.Post(e.path, e.body, "application/json")
                          : e.method == "PATCH" ? client.Patch(e.path, e.body, "application/json")
                                                : client.Delete(e.path);
    // This fails when no HTTP answer came at all, which is different from an answer with an error
    // status.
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
  // With redirects followed, the client would report the target's status and hide the 301 and 307
  // under test.
  client.set_follow_location(false);
  // A redirected GET gets 301 but a POST gets 307, which obliges the client to repeat the method
  // and body. The upper-case keys in the first PATCH are accepted, so that request fails only for
  // want of a client. The second PATCH body is a single byte over the limit.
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
  // Compared as text, which also fixes the key order and shows that no "replay" key appears
  // without a replay.
  EXPECT_EQ(ok->body, R"({"game_setup":{"home_team":{"name":"Lions"}},"connection_state":"down"})");
  EXPECT_EQ(broker->setup_requests.back(), "teal_1");
  // Changed between two requests, while no handler is reading it.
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

  // Silence: nothing but pings, one a period after the one before, again and
  // again.
  ASSERT_TRUE(reader.WaitForEvent("ping", 3));
  auto messages = reader.Messages();
  std::vector<std::chrono::steady_clock::time_point> pings;
  for (size_t i = 1; i < messages.size(); i++) {
    EXPECT_EQ(messages[i].event, "ping") << "message " << i;
    EXPECT_EQ(messages[i].data, "ping");
    pings.push_back(messages[i].at);
  }
  ASSERT_GE(pings.size(), 3u);
  for (size_t i = 1; i < pings.size(); i++) EXPECT_GE(pings[i] - pings[i - 1], 400ms) << "ping " << i;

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
  std::vector<std::unique_ptr<e2e::SSEReader>> streams;
  // All streams are started before any is waited for, so the 300 are open together. The loop after
  // this one confirms that each has received its first frame.
  for (int i = 0; i < 300; i++) {
    streams.push_back(std::make_unique<e2e::SSEReader>("127.0.0.1", port, "/game-state/local/s" + std::to_string(i)));
  }
  for (size_t i = 0; i < streams.size(); i++) {
    ASSERT_TRUE(streams[i]->WaitFor([](auto& m) { return !m.empty(); })) << "stream " << i;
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
  // The stop must finish within its 5 s although 300 streams are open, so it cannot be waiting for
  // clients to leave.
  EXPECT_TRUE(server->Stop(ctx).ok());
  cancel();
  for (auto& s : streams) EXPECT_TRUE(s->WaitEnded(5s));
}

TEST_F(Served, AStreamWhoseClientLeftLetsItsQueueGo) {
  {
    // The reader lives in its own scope: its destruction at the closing brace is the client
    // leaving.
    e2e::SSEReader reader("127.0.0.1", port, "/game-state/local/gone_1");
    ASSERT_TRUE(reader.WaitFor([](auto& m) { return !m.empty(); }));
  }
  // Noticed when the client closes.
  const auto until = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    {
      // The lock is held only for the look and released before the sleep, because StopStreamingTo
      // needs it to record the end.
      std::lock_guard guard(broker->mu_);
      if (!broker->ended.empty()) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the front end never let the queue go";
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard guard(broker->mu_);
  // Exactly one entry: the queue was let go once, and under the right id.
  EXPECT_EQ(broker->ended, std::vector<std::string>{"gone_1"});
}

// Raw requests and what must come back on the same connection.
TEST_F(Served, RequestsAreFramedStrictlyAndAnsweredInOrder) {
  struct Case {
    const char* name;
    std::string request;
    std::vector<int> statuses;  // in order
    bool closed;                // the server ends the connection after them
  };
  // Hex 2000 is 8192 bytes, exactly the body limit, so the first chunk still fits and the second
  // goes over it.
  const std::string big_chunk = "2000\r\n" + std::string(0x2000, 'a') + "\r\n";
  // Where two headers disagree about the body's end, the rest of the connection cannot be read
  // reliably, so the answer is 400 and a close. The same length given twice is no conflict: that
  // request reaches its handler, gets 500 for want of a client, and the connection stays open. The
  // oversized chunked body goes to a path without a route, so its 413 shows that the limit is
  // applied before routing would answer 404.
  const Case cases[] = {
      {"pipelined", e2e::RawGet("/favicon.png") + e2e::RawGet("/nowhere") + e2e::RawGet("/setup/local/p_1"),
       {200, 404, 200}, false},
      {"pipelined, the second asks to close",
       e2e::RawGet("/favicon.png") + e2e::RawGet("/nowhere", "Connection: close\r\n") + e2e::RawGet("/favicon.png"),
       {200, 404}, true},
      {"two different lengths",
       "POST /remote/next-turn HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}x", {400},
       true},
      {"length and chunked",
       "POST /remote/next-turn HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\n{}\r\n0\r\n\r\n",
       {400}, true},
      {"chunked and length",
       "POST /remote/next-turn HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"
       "2\r\n{}\r\n0\r\n\r\n",
       {400}, true},
      {"a coding that is not chunked",
       "POST /remote/next-turn HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nabc", {400}, true},
      {"the same length twice", "POST /remote/next-turn HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n{}",
       {500}, false},
      {"a chunked body past the limit",
       "POST /no/such/route HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + big_chunk + big_chunk,
       {413}, true},
      {"a header past the limit", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(9000, 'b') + "\r\n\r\n", {431},
       true},
      {"not a request", "HELLO\r\n\r\n", {400}, true},
      {"a broken escape", e2e::RawGet("/setup/local/%zz"), {400}, true},
      {"HTTP/1.0 closes", "GET /favicon.png HTTP/1.0\r\n\r\n", {200}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a connection of its own, so leftovers of one cannot affect the next.
    e2e::RawConnection conn(port);
    ASSERT_TRUE(conn.Connected());
    ASSERT_TRUE(conn.Send(c.request));
    for (int status : c.statuses) {
      auto answer = conn.Next();
      ASSERT_TRUE(answer) << "no answer; got: " << conn.Unparsed();
      EXPECT_EQ(answer->status, status) << answer->head;
    }
    if (c.closed) {
      EXPECT_TRUE(conn.WaitClosed()) << "still open; unparsed: " << conn.Unparsed();
      // Bytes left over would mean a further answer, for instance to the third pipelined request,
      // which comes after the one that asked to close.
      EXPECT_EQ(conn.Unparsed(), "") << "answered more than expected";
    } else {
      // Still serving: one more request on the same connection.
      ASSERT_TRUE(conn.Send(e2e::RawGet("/favicon.png")));
      auto more = conn.Next();
      ASSERT_TRUE(more);
      EXPECT_EQ(more->status, 200);
    }
  }
}

// Servers with tight limits, to see them at work.
class ShortDeadlines : public Served {
 protected:
  // The idle time is kept longer than the request deadline, so the two kinds of cut can be told
  // apart.
  ServerLimits Limits() override {
    ServerLimits limits;
    limits.RequestDeadline = 1s;
    limits.IdleTimeout = 3s;
    return limits;
  }
};

class FewConnections : public Served {
 protected:
  // One loop thread puts every connection on the same loop, and the bound of 30 is low enough for
  // a test to pass.
  ServerLimits Limits() override {
    ServerLimits limits;
    limits.MaxConnections = 30;
    limits.LoopThreads = 1;
    return limits;
  }
};

TEST_F(ShortDeadlines, SlowHeadersAreCutAtTheDeadlineAndSilentClientsAfterTheIdleTime) {
  // Both connections are open side by side: one begins a request and stalls, the other sends
  // nothing.
  e2e::RawConnection slow(port), silent(port);
  ASSERT_TRUE(slow.Send("GET /favicon.png HT"));
  const auto sent = std::chrono::steady_clock::now();
  auto answer = slow.Next(20s);
  ASSERT_TRUE(answer) << "no answer to a header that never ends";
  EXPECT_EQ(answer->status, 408);
  EXPECT_TRUE(slow.WaitClosed());
  // The clock was started after the send, so the server's own 1 s may have begun slightly earlier;
  // 900 ms allows for that.
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 900ms) << "cut before its deadline";
  // Nothing was ever asked: closed without an answer.
  EXPECT_TRUE(silent.WaitClosed());
  // A client that asked nothing gets no 408, only the close.
  EXPECT_EQ(silent.Unparsed(), "");
}

TEST_F(FewConnections, ConnectionsThatWaitAreLetGoSoThatAPageLoadGetsIn) {
  // Two streams, then enough idle connections to reach the bound.
  e2e::SSEReader stream1("127.0.0.1", port, "/game-state/local/keep_1");
  e2e::SSEReader stream2("127.0.0.1", port, "/game-state/local/keep_2");
  ASSERT_TRUE(stream1.WaitFor([](auto& m) { return !m.empty(); }));
  ASSERT_TRUE(stream2.WaitFor([](auto& m) { return !m.empty(); }));
  std::vector<std::unique_ptr<e2e::RawConnection>> idle;
  // Together with the two streams these make 42 connections against a bound of 30, so the server
  // has to let some go.
  for (int i = 0; i < 40; i++) {
    idle.push_back(std::make_unique<e2e::RawConnection>(port));
    ASSERT_TRUE(idle.back()->Connected());
    ASSERT_TRUE(idle.back()->Send("GET / HTTP/1.1\r\n"));  // a header begun, never ended
  }
  for (int i = 0; i < 5; i++) {
    // A new client for each load means a new connection, so every load has to get in past the
    // bound.
    auto res = Client().Get("/");
    ASSERT_TRUE(res) << "page load " << i << " got no answer";
    EXPECT_EQ(res->status, 200);
  }
  // One more than the configured 30 is tolerated.
  EXPECT_LE(server->Connections(), 31u);
  // The first idle ones made room; the streams were never touched.
  EXPECT_TRUE(idle.front()->WaitClosed(10s));
  // Open streams must not be chosen to make room, even though they are the oldest connections
  // here.
  EXPECT_FALSE(stream1.Ended());
  EXPECT_FALSE(stream2.Ended());
}

}  // namespace
}  // namespace kavex::frontend
