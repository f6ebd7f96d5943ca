// The RPC server list on the settings page: checked before it is stored, and
// the devices of the loaded model in the page's state.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "web/settings/settings_fixture.h"

namespace {

using settings_test::json;
using settings_test::Settings;

// A loopback listener (never accepting: the backlog answers the probe).
struct Listener {
  // Opened here, so the constructor's body can bind it straight away. The descriptor belongs to
  // this object until the destructor closes it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  // sin_port stays zero from the `{}`, which makes the kernel pick a free port. getsockname then
  // reads back which one, so several listeners can be open at once without a clash.
  Listener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // getsockname takes the room available through this variable, so it must hold the size before
    // the call.
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port); }
};

// The port was really bound a moment ago, so the address is well formed and only the connection
// probe can turn it down. The string is built while the listener still exists.
std::string DownEndpoint() {
  Listener l;
  std::string e = l.Endpoint();
  return e;  // closed on return: nobody listens there
}

TEST_F(Settings, RpcListIsCheckedBeforeItIsStored) {
  Start();
  // Both must live to the end of the test, because later posts name them again and the probe has
  // to find them listening.
  Listener up, up2;
  ASSERT_EQ(Post("/api/settings/rpc", {{"servers", {up.Endpoint(), up2.Endpoint()}}})->status, 200);
  const std::vector<std::string> stored = {up.Endpoint(), up2.Endpoint()};
  ASSERT_EQ(store->RpcServers(), stored);

  // Taken while `up` and `up2` hold their ports, so it cannot be the address of either.
  const std::string down = DownEndpoint();
  struct Case {
    // An array in most rows; the last row is one text, which is split at its commas.
    json servers;
    std::string named;  // what the refusal must name
  };
  // The first eight rows are malformed: 70000 is above the highest port, 65535, and an IPv6
  // address needs both brackets. In the pair with `down` the first server answers, so the refusal
  // must name the second. The last row holds 17 servers, a:1 to q:17, one more than the 16 its
  // message names.
  const Case cases[] = {
      {{"no-port"}, "no-port"},
      {{"host:"}, "host:"},
      {{":50052"}, ":50052"},
      {{"host:port"}, "host:port"},
      {{"host:70000"}, "host:70000"},
      {{"::1:50052"}, "::1:50052"},
      {{"[::1:50052"}, "[::1:50052"},
      {{"bad host:1"}, "bad host:1"},
      {{up.Endpoint(), down}, down},
      {{up.Endpoint(), up.Endpoint()}, up.Endpoint()},
      {{"no-such-host.invalid:50052"}, "no-such-host.invalid:50052"},
      {{1, 2}, "host:port"},
      {"a:1,b:2,c:3,d:4,e:5,f:6,g:7,h:8,i:9,j:10,k:11,l:12,m:13,n:14,o:15,p:16,q:17", "16"},
  };
  for (const auto& c : cases) {
    auto r = Post("/api/settings/rpc", {{"servers", c.servers}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << c.servers.dump();
    EXPECT_NE(r->body.find(c.named), std::string::npos) << c.servers.dump() << " -> " << r->body;
    // A refused list must leave the earlier one whole, without taking over the entries that were
    // good.
    EXPECT_EQ(store->RpcServers(), stored) << c.servers.dump();
  }

  // one text with commas and line breaks; an empty list clears it
  ASSERT_EQ(Post("/api/settings/rpc", {{"servers", " " + up.Endpoint() + "\n"}})->status, 200);
  // The space and the line break around the address are gone from what is stored.
  EXPECT_EQ(store->RpcServers(), std::vector<std::string>{up.Endpoint()});
  ASSERT_EQ(Post("/api/settings/rpc", {{"servers", json::array()}})->status, 200);
  EXPECT_TRUE(store->RpcServers().empty());
}

TEST_F(Settings, RpcListIsLocalOnly) {
  Start("192.168.1.50");
  // This server would pass the checks, so the 403 can only come from the caller's address.
  Listener up;
  auto r = Post("/api/settings/rpc", {{"servers", {up.Endpoint()}}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_TRUE(store->RpcServers().empty());
}

// A loaded model spread over two devices.
class SplitModel : public core::CoreLLM {
 public:
  llama_sampler* BuildGenStyle(const core::SamplerSettings&) override { return nullptr; }
  std::string DESC() override { return "tiny"; }
  base::Error Embed(const std::string&, std::vector<float>*) override { return {}; }
  base::Error GenerateX(const base::Context&, const core::Mode&, const std::vector<std::string>&,
                        const std::vector<core::ChatMessage>&, core::TokenSink*, int32_t, llama_sampler*) override {
    return {};
  }
  std::vector<core::ModelDevice> Devices() override {
    // The fourth value comes back as "total" and the fifth as "layers". The `ull` matters: 16 <<
    // 30 does not fit in an int.
    return {{"CPU", "host", 8ull << 30, 16ull << 30, 1}, {"RPC0", "192.168.1.20:50052", 4ull << 30, 8ull << 30, 2}};
  }
};

TEST_F(Settings, StateShowsTheDevicesAndTheirLayers) {
  Start();
  SplitModel model;
  // Set after Start, whose own polling saw no model: the state has to ask the application anew on
  // each request.
  app->llm = &model;
  auto r = Client().Get("/api/settings/state");
  ASSERT_TRUE(r);
  auto devices = json::parse(r->body)["data"]["DEVICES"];
  ASSERT_EQ(devices.size(), 2u) << r->body;
  EXPECT_EQ(devices[1]["name"], "RPC0");
  EXPECT_EQ(devices[1]["description"], "192.168.1.20:50052");
  EXPECT_EQ(devices[1]["layers"], 2);
  EXPECT_EQ(devices[0]["total"], 16ull << 30);
  auto page = Client().Get("/settings.html");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("id=\"devices-body\""), std::string::npos);
}

}  // namespace
