/*
 * Runs the real web server over a fake application for the tests. Site builds the router over a
 * FakeApp and passes its root to Served, which listens on loopback, serves on its own thread and
 * returns from its constructor once a request is answered. A web call is recorded, emits numbered
 * tokens and can be cancelled through a flag kept under its page key; one mutex guards the
 * records, the slots and the running count. Dial gives tests a raw connection, and LastLogLine
 * waits for a log record to appear.
 */
#include "fixture.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "web/server/server.h"

namespace wuitest {

FakeApp::FakeApp() {
  log_path = (dir / "zaru.log.log").string();
  logger = std::make_shared<base::Logger>(std::fopen(log_path.c_str(), "a"), true);
}

std::pair<core::CoreLLM*, base::Error> FakeApp::LLM() {
  if (llm) return {llm.get(), {}};
  return {nullptr, no_model};
}

void FakeApp::RunWebCall(const std::string& name, core::Payload payload, int32_t max_tokens, core::TokenSink* sink,
                        const core::WebCaller& caller) {
  const std::string& page_key = caller.key;
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  int id, n, delay;
  {
    // Pace, record and slot are handled in one locked step. The tokens are sent without the lock,
    // so a stop or a newer call can get in while this one sleeps.
    std::lock_guard lk(mu_);
    n = tokens;
    delay = delay_ms;
    calls_.push_back({name, payload, page_key, max_tokens});
    auto it = slots_.find(page_key);
    if (it != slots_.end()) it->second.second->store(true);
    id = ++next_id_;
    slots_[page_key] = {id, cancelled};
    running_++;
  }
  sink->OnToken(sink->SPrefix());
  for (int i = 0; i < n; i++) {
    // Sleeping before the check lets a stop that arrives during the delay suppress the next token.
    if (delay) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    if (cancelled->load()) {
      sink->OnError(base::Error::New("context canceled"));
      break;
    }
    sink->OnToken("t" + std::to_string(i));
  }
  {
    std::lock_guard lk(mu_);
    auto it = slots_.find(page_key);
    // Erases the slot only if it is still this call's. If call 2 took over the key from call 1,
    // the slot holds id 2, and erasing it when call 1 ends would put call 2 out of StopWebCall's
    // reach.
    if (it != slots_.end() && it->second.first == id) slots_.erase(it);
    // Lowered before OnDone, so whoever sees the call finish no longer finds it in Running().
    running_--;
  }
  sink->OnDone();
}

void FakeApp::StopWebCall(const core::WebCaller& stop) {
  std::lock_guard lk(mu_);
  auto it = slots_.find(stop.key);
  if (it != slots_.end()) it->second.second->store(true);
}

std::vector<Call> FakeApp::Calls() {
  std::lock_guard lk(mu_);
  return calls_;
}

int FakeApp::Running() {
  std::lock_guard lk(mu_);
  return running_;
}

Served::Served(std::shared_ptr<http::Mux> root, http::ServerTimeouts t) : server_(std::move(root), t) {
  // Port 0 lets the system pick a free port; port() tells which.
  auto err = server_.Listen("127.0.0.1:0");
  EXPECT_FALSE(err) << err.message();
  thread_ = std::thread([this] { server_.Serve(); });
  // Until it accepts (bounded).
  for (int i = 0; i < 500; i++) {
    httplib::Client c("127.0.0.1", port());
    c.set_connection_timeout(0, 200000);
    // Whatever status comes back will do, even a 404: a response proves the server is accepting.
    if (c.Get("/__ping")) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "server did not start";
}

Served::~Served() {
  // Stop comes first, since the thread being joined is inside Serve().
  server_.Stop();
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<httplib::Client> Served::Client() const {
  auto c = std::make_unique<httplib::Client>("127.0.0.1", port());
  c->set_read_timeout(60, 0);
  c->set_keep_alive(false);
  return c;
}

Site::Site(const char* model_desc) {
  if (model_desc) app.llm = std::make_unique<FakeLLM>(model_desc);
  router = web::BuildRouter(app);
  // Declared last in Site and so destroyed first: the server stops before the router and app it
  // uses go away.
  served = std::make_unique<Served>(router->RootPtr());
}

int Dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On success the caller owns the descriptor and must close it.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return fd;
  ::close(fd);
  return -1;
}

std::string LastLogLine(const std::string& path, const std::string& prefix) {
  // a request is logged once its reply is out, so the record may trail the
  // reply a little
  std::string last;
  testkit::Eventually(
      [&] {
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line))
          if (line.find("\"msg\":\"" + prefix) != std::string::npos) last = line;
        return !last.empty();
      },
      5);
  // Empty when no matching record turned up in time.
  return last;
}

}  // namespace wuitest
