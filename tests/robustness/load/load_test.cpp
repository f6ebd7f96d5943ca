// The real program on the tiny never-ending model under load: many clients
// streaming at once from distinct loopback addresses, one address asking
// again and again, then a long run of ordinary requests. Generations beyond
// known keys are capped at three; every stream ends; threads, descriptors and
// resident memory come back. The client counts follow the cores this test may
// use (a 2-core CI machine gets fewer clients, never fewer than the three
// generations plus many waiting); ZARU_LOAD_REQUESTS sets the length of the
// last phase (tests/robustness/load/run-long.sh runs it with 10,000).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>

#include "models/test_models.h"
#include "robustness/kit/program.h"

namespace {

using robustness::Program;

// Event lines with a non-empty piece seen so far in a raw (chunked) reply.
int Pieces(const std::string& raw) {
  int n = 0;
  for (size_t at = raw.find("{\"content\":\""); at != std::string::npos; at = raw.find("{\"content\":\"", at + 1))
    if (raw.compare(at + 12, 1, "\"") != 0) n++;
  return n;
}

struct Stream {
  int fd = -1;
  std::string raw;
  bool ended = false;  // the server closed it, or we did after enough pieces
  int pieces = 0;
};

// Reads what is there; a stream that ends is closed. Returns after one poll.
void Pump(std::vector<Stream>& streams, int want_pieces) {
  std::vector<pollfd> fds;
  std::vector<size_t> idx;
  for (size_t i = 0; i < streams.size(); i++)
    if (!streams[i].ended) fds.push_back({streams[i].fd, POLLIN, 0}), idx.push_back(i);
  if (fds.empty() || ::poll(fds.data(), fds.size(), 200) <= 0) return;
  char buf[8192];
  for (size_t k = 0; k < fds.size(); k++) {
    if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    Stream& s = streams[idx[k]];
    ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n > 0) s.raw.append(buf, size_t(n)), s.pieces = Pieces(s.raw);
    if (n <= 0 || (want_pieces > 0 && s.pieces >= want_pieces)) {
      ::close(s.fd);
      s.ended = true;
    }
  }
}

// Cores this process may run on (taskset and cgroup limits included).
int Cores() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 2;
  return std::max(1, CPU_COUNT(&set));
}

std::string Addr(int i) { return "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250); }

const std::string kAsk = R"({"message":"hello there","more":[]})";

class Load : public ::testing::Test {
 protected:
  void SetUp() override {
    prog_ = std::make_unique<Program>(dir_.path(), robustness::ProgramOptions{testmodels::Never()});
    ASSERT_TRUE(prog_->WaitReady()) << prog_->Err();
  }
  // One stream from `source` read until `pieces` pieces, then closed.
  bool Ask(const std::string& source, int pieces) {
    std::vector<Stream> one(1);
    one[0].fd = robustness::SendRequest(source, prog_->port(), robustness::JsonPost("/api/ai/chat_stream", kAsk));
    if (one[0].fd < 0) return false;
    for (int i = 0; i < 600 && !one[0].ended; i++) Pump(one, pieces);
    if (!one[0].ended) ::close(one[0].fd);
    return one[0].pieces >= pieces;
  }
  testkit::TempDir dir_;
  std::unique_ptr<Program> prog_;
};

TEST_F(Load, ManyClientsSameClientAndALongRunLeaveNothingBehind) {
  // warm up: the model, the caches, the first threads
  for (int i = 0; i < 4; i++) ASSERT_TRUE(Ask("127.0.0.1", 2)) << prog_->Err();
  int threads0 = prog_->Threads(), fds0 = prog_->Fds();
  long rss0 = prog_->RssKb();

  // clients from as many addresses at once (200 on 8 cores or more, 50 on
  // two); each reads six pieces and hangs up, so the three
  // generations overlap while the rest wait
  const int kClients = std::clamp(25 * Cores(), 50, 200);
  std::vector<Stream> streams(kClients);
  for (int i = 0; i < kClients; i++) {
    streams[i].fd = robustness::SendRequest(Addr(i), prog_->port(), robustness::JsonPost("/api/ai/chat_stream", kAsk));
    ASSERT_GE(streams[i].fd, 0) << "client " << i;
  }
  int most_generating = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::minutes(8);
  while (std::chrono::steady_clock::now() < end) {
    Pump(streams, 6);
    int generating = 0, open = 0;
    for (auto& s : streams) {
      if (!s.ended) open++;
      if (!s.ended && s.pieces > 0) generating++;
    }
    most_generating = std::max(most_generating, generating);
    if (open == 0) break;
  }
  int answered = 0, unfinished = 0;
  for (auto& s : streams) {
    if (!s.ended) unfinished++, ::close(s.fd);
    // a turn can end early: the tiny model fills its context, or holds back
    // an invalid byte sequence for good
    if (s.raw.rfind("HTTP/1.1 200", 0) == 0) answered++;
  }
  EXPECT_EQ(unfinished, 0) << "streams still open: the server stalled";
  EXPECT_EQ(answered, kClients) << "every client gets its turn";
  EXPECT_LE(most_generating, 3);
  EXPECT_GE(most_generating, 1);
  ASSERT_TRUE(prog_->Running()) << prog_->Err();
  // the burst touched every buffer the engine keeps (caches, compute space);
  // from here on memory must hold still
  robustness::Eventually([&] { return prog_->Threads() <= threads0 + 2; }, 60);
  long rss1 = prog_->RssKb();

  // one address asking again and again: each new question ends the one before
  std::vector<Stream> same;
  for (int i = 0; i < 12; i++) {
    same.push_back({});
    same.back().fd = robustness::SendRequest("127.0.0.1", prog_->port(), robustness::JsonPost("/api/ai/chat_stream", kAsk));
    ASSERT_GE(same.back().fd, 0);
    // until the new one streams and every older one has ended
    for (int k = 0; k < 1500; k++) {
      Pump(same, 0);
      bool older_ended = true;
      for (size_t j = 0; j + 1 < same.size(); j++) older_ended = older_ended && same[j].ended;
      if (older_ended && same.back().pieces > 0) break;
    }
    for (size_t j = 0; j + 1 < same.size(); j++) ASSERT_TRUE(same[j].ended) << "superseded stream " << j << " still open";
    ASSERT_GT(same.back().pieces, 0) << "request " << i;
  }
  ::close(same.back().fd);
  same.back().ended = true;

  // a long run of ordinary requests, a few at a time, streams among them
  int total = std::clamp(125 * Cores(), 250, 1000);
  if (const char* v = std::getenv("ZARU_LOAD_REQUESTS")) total = std::atoi(v);
  const std::vector<std::string> plain = {
      "GET /favicon.ico HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      "GET /index.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      "GET /no/such/page HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      robustness::JsonPost("/api/my/b62", R"({"input":"helloWorld","action":1})"),
      robustness::JsonPost("/api/my/b62", R"({"input":"not base62!","action":2})"),
      robustness::JsonPost("/api/ai/kr_stream", R"({"kr_text":)"),
  };
  int failed = 0;
  for (int done = 0; done < total;) {
    std::vector<Stream> batch;
    for (int k = 0; k < 8 && done < total; k++, done++) {
      Stream s;
      std::string req = done % 100 == 0 ? robustness::JsonPost("/api/ai/chat_stream", kAsk) : plain[done % plain.size()];
      s.fd = robustness::SendRequest(Addr(done % 40), prog_->port(), req);
      if (s.fd < 0) {
        failed++;
        continue;
      }
      batch.push_back(std::move(s));
    }
    for (int k = 0; k < 600; k++) {
      Pump(batch, 1);
      bool all = true;
      for (auto& s : batch) all = all && s.ended;
      if (all) break;
    }
    for (auto& s : batch) {
      if (!s.ended) failed++, ::close(s.fd);
      else if (s.raw.rfind("HTTP/1.1 ", 0) != 0) failed++;
    }
  }
  EXPECT_EQ(failed, 0);
  ASSERT_TRUE(prog_->Running()) << prog_->Err();

  // idle threads and connections go away; memory returns near its start
  bool settled = robustness::Eventually(
      [&] { return prog_->Threads() <= threads0 + 2 && prog_->Fds() <= fds0 + 2; }, 60);
  long rss = prog_->RssKb();
  std::printf("load: threads %d -> %d, fds %d -> %d, rss %ld kB (start) %ld kB (after the burst) %ld kB (end), "
              "most generating %d, requests %d\n",
              threads0, prog_->Threads(), fds0, prog_->Fds(), rss0, rss1, rss, most_generating, total);
  EXPECT_TRUE(settled) << "threads " << threads0 << " -> " << prog_->Threads() << ", fds " << fds0 << " -> "
                       << prog_->Fds();
  EXPECT_LT(rss, rss1 + rss1 / 10 + 16 * 1024) << "resident memory grew from " << rss1 << " kB";
}

}  // namespace
