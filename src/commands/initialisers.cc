/*
 * Builds the loggers a run starts with and asks an HTTP endpoint whether another server version is
 * out. The logger functions choose sink, level and colour from the configuration, the NO_COLOR
 * variable and the kind of output. The check goes from VersionCheck's thread through
 * CheckNerVersion, which returns at once without a configured host, to CheckVersionAt, which
 * drives one curl transfer and compares the body with the running version. The context handed down
 * the same path cuts a transfer short, so VersionCheck cancels it before joining its thread.
 */
#include "commands/initialisers.h"

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>
#include <curl/curl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>  // std::call_once

namespace kavex::commands {
namespace {

// A version is a short text; a longer answer is not one.
constexpr size_t kMaxBody = 1024;

// Returning fewer bytes than offered makes curl fail the transfer, so an oversized answer never
// reaches the comparison. With 1000 bytes held, a chunk of 24 still fits and one of 25 does not.
size_t Collect(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  const size_t len = size * n;
  if (body->size() + len > kMaxBody) return 0;  // aborts the transfer
  body->append(data, len);
  return len;
}

// The multi handle, shared with the callback that wakes its poll when the
// context ends; the callback may run late, so it checks the handle is alive.
struct Waker {
  explicit Waker(CURLM* m) : multi(m) {}
  // Held while waking and while clearing `multi`, so a late callback cannot wake a handle that is
  // being cleaned up.
  absl::Mutex mu;
  CURLM* multi ABSL_GUARDED_BY(mu);  // none once the transfer is over
};

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

base::Logger NewGlobalLogger(std::FILE* out) { return base::Logger(base::NewJsonSink(out, base::Level::kInfo, true)); }

bool ColourWanted(std::FILE* out) {
  const char* no_color = std::getenv("NO_COLOR");
  if (no_color != nullptr && *no_color != '\0') return false;
  return ::isatty(::fileno(out)) == 1;
}

base::Logger GlobalLoggerFor(const config::Configuration& config, const base::Logger& global, std::FILE* out) {
  if (config.LogFormat != config::kLogText) return global;
  return base::Logger(base::NewConsoleSink(out, base::Level::kInfo, ColourWanted(out)));
}

std::pair<base::Logger, base::Logger> InitializeLoggers(const config::Configuration& config,
                                                        const base::Logger& global, std::FILE* out) {
  // Tested before VerboseLog, so Quiet wins when both are set.
  if (config.Quiet) return {base::Logger(), base::Logger()};
  if (config.VerboseLog) {
    const base::Logger all = GlobalLoggerFor(config, global, out);
    return {all, all};
  }
  if (config.LogFormat == config::kLogJson) {
    return {base::Logger(base::NewJsonSink(out, base::Level::kDebug, true)), base::Logger()};
  }
  return {base::Logger(base::NewConsoleSink(out, base::Level::kDebug, ColourWanted(out))), base::Logger()};
}

std::string VersionEndpoint() {
  const char* host = std::getenv(kVersionHostVariable);
  if (host == nullptr || *host == '\0') return {};
  const std::string value = host;
  if (value.rfind("http://", 0) == 0 || value.rfind("https://", 0) == 0) return value;
  return "https://" + value;
}

void CheckNerVersion(const std::string& version, const base::Logger& logger, const base::ContextPtr& ctx) {
  const std::string base_url = VersionEndpoint();
  if (base_url.empty()) return;
  CheckVersionAt(base_url, version, logger, ctx);
}

void CheckVersionAt(const std::string& base_url, const std::string& version, const base::Logger& logger,
                    const base::ContextPtr& ctx) {
  InitCurlOnce();
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return;
  std::string url = base_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  char* escaped = curl_easy_escape(easy, version.c_str(), static_cast<int>(version.size()));
  if (escaped == nullptr) {
    curl_easy_cleanup(easy);
    return;
  }
  url += "/api/server/check-update?version=";
  url += escaped;
  curl_free(escaped);

  std::string body;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
  // Covers the whole transfer, redirects included.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 3000L);
  // Keeps curl from using signals for its timeouts, since the check may run beside other threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_USERAGENT, (std::string("kavex/") + version).c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);

  CURLM* multi = curl_multi_init();
  if (multi == nullptr) {
    curl_easy_cleanup(easy);
    return;
  }
  auto waker = std::make_shared<Waker>(multi);
  curl_multi_add_handle(multi, easy);
  // Waking a multi handle is allowed from another thread. It ends the poll below, and the loop
  // condition then sees the ended context.
  const uint64_t subscription = ctx->DoneSignal().Subscribe([waker] {
    absl::MutexLock lock(&waker->mu);
    if (waker->multi != nullptr) curl_multi_wakeup(waker->multi);
  });

  int running = 1;
  bool done = false;
  CURLcode result = CURLE_OK;
  // With a context that has already ended, the loop body is skipped and no request goes out.
  while (!ctx->IsDone()) {
    if (curl_multi_perform(multi, &running) != CURLM_OK) break;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        done = true;
        result = msg->data.result;
      }
    }
    if (done || running == 0) break;
    if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) break;
  }
  ctx->DoneSignal().Unsubscribe(subscription);

  long status = 0;
  // After a timeout, a failed transfer or an abandoned one the status stays 0, so the test for 200
  // below drops them all.
  if (done && result == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  {
    absl::MutexLock lock(&waker->mu);
    waker->multi = nullptr;
  }
  curl_multi_remove_handle(multi, easy);
  curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);

  // Plain text inequality, with no ordering of versions.
  if (status != 200 || body == version) return;
  logger.Warn("new version available",
              {{"current-version", version},
               {"new-version", body},
               {"how-to-update", "download the " + body + " release of the kavex server and replace this binary"}});
}

VersionCheck::VersionCheck(std::string version, base::Logger logger) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  // The thread works on its own copies and touches no member of this object.
  thread_ = std::thread([ctx = ctx_, version = std::move(version), logger = std::move(logger)] {
    CheckNerVersion(version, logger, ctx);
  });
}

VersionCheck::~VersionCheck() {
  // Without the cancel, the join could last for the rest of the 3 s limit.
  cancel_();
  Wait();
}

void VersionCheck::Wait() {
  // Joining a thread twice is an error; the test lets the destructor follow an explicit Wait.
  if (thread_.joinable()) thread_.join();
}

}  // namespace kavex::commands
