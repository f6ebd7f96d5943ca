// Decode speed with the model's layers spread over a loopback rpc-server
// against all local, same model and cores: on loopback the ratio is the cost
// of llama.cpp's RPC protocol itself. Each side runs in its own process (the
// `decode` mode); the rounds alternate and each side keeps its best.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "bench/bench.h"

namespace bench {

namespace {

int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// rpc MODEL LIBDIR THREADS NGEN: LIBDIR holds the libraries and rpc-server.
int RunRpc(const std::vector<std::string>& a) {
  if (a.size() < 4) return 2;
  const int port = FreeLoopbackPort();
  if (port < 0) return 1;
  const std::string server = a[1] + "/rpc-server";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(server.c_str(), server.c_str(), "-H", "127.0.0.1", "-p", std::to_string(port).c_str(), "-t", a[2].c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  bool up = false;
  for (int i = 0; i < 100 && !(up = Accepts(port)); i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto stop = [&] {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  };
  if (!up) {
    std::fprintf(stderr, "rpc-server did not listen on 127.0.0.1:%d\n", port);
    stop();
    return 1;
  }
  const std::string self = "/proc/" + std::to_string(::getpid()) + "/exe";
  auto once = [&](const std::string& env, double* rate) {
    return BestDecodeOfChild(env + " '" + self + "' decode '" + a[0] + "' '" + a[1] + "' " + a[2] + " " + a[3], rate);
  };
  double spread = 0, local = 0;
  const std::string with = "ZARU_RPC_SERVERS=127.0.0.1:" + std::to_string(port), without = "ZARU_RPC_SERVERS=";
  bool ok = true;
  for (int i = 0; i < 5 && ok; i++) ok = once(with, &spread) && once(without, &local);
  stop();
  if (!ok) return 1;
  Row("decode, " + a[3] + " tokens: layers over a loopback rpc-server vs all local (tokens/s)", Fmt(spread, "t/s"),
      Fmt(local, "t/s"), local > 0 ? spread / local : 0, "information");
  return 0;
}

}  // namespace bench
