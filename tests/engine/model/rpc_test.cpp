// The model spread over a real rpc-server on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine/model/engine.h"
#include "engine/model/rpc_devices.h"
#include "engine/model/rpc_guard.h"
#include "engine/model/usage.h"
#include "models/test_models.h"
#include "testkit/testkit.h"

// Handed to posix_spawn below so that the shell, and the server it turns into, inherit this
// process's environment.
extern char** environ;

namespace engine {
namespace {

const std::string kLibDir = std::string(ZARU_STAGE_DIR) + "/lib/zaru/llamacpp";

// The staged rpc-server on 127.0.0.1, its output (with the RPC debug lines) in a file.
class RpcServer {
 public:
  // The log name is built from port_, so port_ has to stay declared before out_: members are
  // initialised in declaration order.
  RpcServer() : port_(testkit::FreePort()), out_(testing::TempDir() + "rpc-server-" + std::to_string(port_) + ".log") {
    std::string bin = kLibDir + "/rpc-server", port = std::to_string(port_);
    // With exec the shell becomes the server, so pid_ is the server's own process. Without it
    // SIGKILL could hit only the shell and leave the server running.
    std::string cmd = "GGML_RPC_DEBUG=1 exec " + bin + " -H 127.0.0.1 -p " + port + " -t 1 >" + out_ + " 2>&1";
    const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    // The probe yields an error for as long as the server does not answer, so the loop ends at the
    // first success. After 200 failed tries, each followed by a 50 ms pause, construction simply
    // goes on.
    for (int i = 0; i < 200 && util::ProbeRpcServer(Endpoint(), std::chrono::seconds(1)); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~RpcServer() { Kill(); }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  // Setting pid_ to -1 after reaping makes a second call do nothing, so a test or a sink can kill
  // the server early and the destructor can still run. It also keeps a stale process id from being
  // signalled.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Reads the log afresh on each call. Kill the server first when the complete log is needed.
  std::string Output() const {
    std::ifstream f(out_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

 private:
  int port_;
  std::string out_;
  pid_t pid_ = -1;
};

// A failed open is recorded but does not stop the test here, so callers must check the returned
// pointer before using it.
std::unique_ptr<LocalAI> OpenWith(const std::vector<std::string>& servers) {
  std::unique_ptr<LocalAI> e;
  Options opt{1, 2};
  opt.rpc_servers = servers;
  auto err = OpenRpcGuarded(testmodels::Never(), kLibDir, "", opt, &e);
  EXPECT_FALSE(err) << err.message();
  return e;
}

class CountingSink : public testkit::RecordingSink, public UsageSink {
 public:
  void OnUsage(const Usage& u) override { usage = u; }
  Usage usage;
};

// Four tokens of an answer that never ends by itself, with the program's own
// sampler chain (which a guarded generation copies).
std::string Answer(LocalAI& e, base::Error* err, Usage* usage = nullptr) {
  CountingSink sink;
  // This function owns the sampler: GenerateX only borrows it, and it is freed once the call has
  // returned, whether or not that call failed.
  llama_sampler* s = e.BuildGenStyle(core::SamplerSettings{});
  *err = e.GenerateX(base::Context::Background(), "chat", {}, {{"system", "Be terse."}, {"user", "Hi."}}, &sink, 4, s);
  llama_sampler_free(s);
  if (usage) *usage = sink.usage;
  return sink.Text();
}

TEST(Rpc, LayersGoToTheServerAndItAnswers) {
  RpcServer server;
  auto e = OpenWith({server.Endpoint()});
  ASSERT_TRUE(e);
  auto devs = e->Devices();
  ASSERT_EQ(devs.size(), 2u);
  EXPECT_EQ(devs[0].name, "CPU");
  EXPECT_NE(devs[1].name.find("RPC"), std::string::npos) << devs[1].name;
  EXPECT_GE(devs[1].layers, 1);
  EXPECT_EQ(devs[0].layers + devs[1].layers, 2);  // the one layer and the output layer
  base::Error err;
  Usage usage;
  std::string text = Answer(*e, &err, &usage);
  EXPECT_FALSE(err) << err.message();
  EXPECT_FALSE(text.empty());
  EXPECT_GT(usage.prompt_tokens, 0);  // the counts reach the caller from the generation's thread
  // The answer never ends by itself, so it stops at the four tokens Answer asks for, and `limit`
  // says that the cap was the cause.
  EXPECT_EQ(usage.completion_tokens, 4);
  EXPECT_TRUE(usage.limit);
  std::vector<float> vec;
  EXPECT_FALSE(e->Embed("hello there", &vec));
  EXPECT_EQ(vec.size(), 128u);
  // The engine is torn down while the server still runs. Only then is the server killed and its
  // log read, so the log covers the whole session.
  e->Free();
  e.reset();
  server.Kill();
  std::string out = server.Output();
  EXPECT_NE(out.find("Accepted client connection"), std::string::npos) << out;
  EXPECT_NE(out.find("set_tensor"), std::string::npos) << out;  // the weights went over the wire
  EXPECT_NE(out.find("graph_compute"), std::string::npos) << out;
}

TEST(Rpc, ServerDownAtLoadIsLeftOut) {
  // The port was free a moment ago, so nothing should be listening there. The second entry is not
  // an address at all. Both are dropped without failing the load.
  std::string down = "127.0.0.1:" + std::to_string(testkit::FreePort());
  auto e = OpenWith({down, "bad entry"});
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->Devices().empty());
  base::Error err;
  EXPECT_FALSE(Answer(*e, &err).empty());
  EXPECT_FALSE(err) << err.message();
}

TEST(Rpc, TheEnvironmentOverridesTheStoredList) {
  const std::vector<std::string> stored = {"10.0.0.1:50052"};
  ::unsetenv("ZARU_RPC_SERVERS");
  EXPECT_EQ(RpcServersForRun(stored), stored);
  ::setenv("ZARU_RPC_SERVERS", " 127.0.0.1:1, ,[::1]:2 ", 1);
  // The list is split at commas, the pieces are trimmed and blank ones dropped, so the three
  // pieces set above leave two servers. The stored list is replaced, not merged.
  EXPECT_EQ(RpcServersForRun(stored), (std::vector<std::string>{"127.0.0.1:1", "[::1]:2"}));
  ::setenv("ZARU_RPC_SERVERS", "", 1);  // set but empty: this run stays local
  EXPECT_TRUE(RpcServersForRun(stored).empty());
  ::unsetenv("ZARU_RPC_SERVERS");
}

// Kills the server once the answer has begun.
class KillingSink : public testkit::RecordingSink {
 public:
  explicit KillingSink(RpcServer* s) : server_(s) {}
  void OnToken(std::string_view piece) override {
    // Recording comes before the kill, so the piece that triggers it is kept and the test can
    // expect some text even if no other piece arrives.
    RecordingSink::OnToken(piece);
    if (!killed_) server_->Kill();
    killed_ = true;
  }

 private:
  RpcServer* server_;
  bool killed_ = false;
};

TEST(Rpc, ServerKilledMidAnswerEndsItAndTheNextAnswerWorks) {
  RpcServer server;
  std::unique_ptr<LocalAI> ai;
  Options opt{1, 2};
  opt.rpc_servers = {server.Endpoint()};
  ASSERT_FALSE(OpenRpcGuarded(testmodels::Never(), kLibDir, "", opt, &ai));
  ASSERT_EQ(ai->Devices().size(), 2u);
  const std::vector<core::ChatMessage> ask = {{"system", "Be terse."}, {"user", "Hi."}};
  {
    KillingSink sink(&server);
    llama_sampler* s = llama_sampler_init_greedy();
    // 20000 tokens is far more than can be produced before the kill in OnToken takes effect, so
    // the call ends through the lost connection and not through the cap.
    auto err = ai->GenerateX(base::Context::Background(), "chat", {}, ask, &sink, 20000, s);
    llama_sampler_free(s);
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find("RPC server connection lost"), std::string::npos) << err.message();
    EXPECT_NE(err.message().find(server.Endpoint()), std::string::npos) << err.message();
    EXPECT_FALSE(sink.Text().empty());
  }
  EXPECT_TRUE(ai->Devices().empty());  // loaded again, locally
  testkit::RecordingSink sink;
  // The first sampler is already freed, so the second answer gets a new one. It runs on the same
  // engine object, without reopening it in the test.
  llama_sampler* s = llama_sampler_init_greedy();
  auto err = ai->GenerateX(base::Context::Background(), "chat", {}, ask, &sink, 4, s);
  llama_sampler_free(s);
  EXPECT_FALSE(err) << err.message();
  EXPECT_FALSE(sink.Text().empty());
  ai->Free();
}

}  // namespace
}  // namespace engine
