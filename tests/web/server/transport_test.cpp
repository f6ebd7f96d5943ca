// The wire as clients write it: raw requests on loopback against a small
// router, and the URL and multipart decoding the transport does itself.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "web/http/formdata.h"
#include "web/http/query.h"

namespace {

// Sends hand-written bytes to a served router and inspects the raw replies, so framing, encodings
// and ranges are seen without a client library in between. EchoRouter supplies the handlers.
// Exchange dials, sends through SendAll and collects the reply with ReadReply until the server
// closes, while the 100-continue test uses those steps separately to act in the middle of a
// request. SendAll repeats after partial sends and asks for an error instead of a signal when the
// peer has gone. Query and multipart decoding are tested by direct calls.
void SendAll(int fd, const std::string& data) {
  size_t at = 0;
  while (at < data.size()) {
    ssize_t k = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    ASSERT_GT(k, 0);
    at += size_t(k);
  }
}

// Reads until the server closes, or until `until` appears (bounded: 10 s).
std::string ReadReply(int fd, const std::string& until = "") {
  std::string out;
  char buf[65536];
  // A hundred rounds of at most 100 ms each give the limit. A poll that times out uses up a round
  // and tries again.
  for (int i = 0; i < 100; i++) {
    // Checked before polling, so the function returns at once when the wanted text is already
    // there and does not wait for a close.
    if (!until.empty() && out.find(until) != std::string::npos) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero means the server closed and a negative value means an error; either way what was
    // collected so far is returned.
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

// Sends `request` on a fresh connection and reads until the server closes.
std::string Exchange(int port, const std::string& request) {
  int fd = wuitest::Dial(port);
  if (fd < 0) return "connect failed";
  SendAll(fd, request);
  // Returns when the server closes, so the request should make it do so, by Connection: close or
  // by being refused; an open connection costs the full 10 seconds.
  std::string out = ReadReply(fd);
  ::close(fd);
  return out;
}

// zlib framing, as "Content-Encoding: deflate" means.
std::string Deflate(const std::string& in) {
  // An upper bound for the buffer. compress then overwrites n with the real length, and the resize
  // cuts the string to it.
  uLongf n = compressBound(uLong(in.size()));
  std::string out(n, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(in.data()), uLong(in.size()));
  out.resize(n);
  return out;
}

// Hands over the router before it is served, so a test can still add routes of its own, as the
// 100-continue test does.
std::unique_ptr<http::Router> EchoRouter() {
  auto r = std::make_unique<http::Router>();
  r->Get("/echo/*", [](http::Request& req, http::Response& w) {
    // A key without a value reads as empty through Query, so only HasQuery can tell "c" from an
    // absent key.
    w.Write("path=" + req.Path() + " a=" + req.Query("a") + " b=" + req.Query("b") + " has_c=" +
            (req.HasQuery("c") ? "1" : "0"));
  });
  r->Post("/echo", [](http::Request& req, http::Response& w) {
    std::string body;
    // A body that cannot be read becomes a 400 with the reason as text.
    if (auto err = req.ReadBody(&body)) {
      w.SetStatus(400);
      w.Write(err.message());
      return;
    }
    w.Write("got:" + body);
  });
  r->Get("/file", [](http::Request&, http::Response& w) {
    w.SetHeader("Content-Type", "text/plain");
    // Marks the reply as one that may be cut into ranges. Of the ten digits, bytes=2-4 gives "234"
    // and bytes=-3 gives the last three, 7-9, "789". bytes=10- starts after the last index, 9, and
    // is refused with 416.
    w.SetHeader("Accept-Ranges", "bytes");
    w.Write("0123456789");
  });
  r->Get("/page", [](http::Request&, http::Response& w) {
    w.SetHeader("Content-Type", "text/html; charset=utf-8");
    // Long and repetitive, so the compressed form is plainly different: a gzip reply must not
    // contain even "pppp".
    w.Write(std::string(4096, 'p'));
  });
  r->Get("/stream", [](http::Request&, http::Response& w) {
    // Two writes become two chunks, of 4 and 3 bytes, for an HTTP/1.1 client. HTTP/1.0 has no
    // chunks, so there the end of the body is the close of the connection.
    w.Stream([&w] {
      w.Write("one,");
      w.Write("two");
    });
  });
  return r;
}

// HTTP/1.1 requires this header. It is a plain pointer, so a request must start from a std::string
// for the + operators to work.
const char* kHost = "Host: 127.0.0.1\r\n";

TEST(Transport, RequestsAsClientsWriteThem) {
  auto r = EchoRouter();
  wuitest::Served s(r->RootPtr());
  // Five thousand equal bytes shrink to very few, so Content-Length must count the packed bytes
  // while the handler sees the inflated ones.
  std::string packed = Deflate(std::string(5000, 'z'));
  struct Case {
    const char* name;
    std::string request;
    std::vector<std::string> expect;  // in the reply, in this order
    std::vector<std::string> absent;
  } cases[] = {
      {"percent-decoded path and query",
       std::string("GET /echo/a%20b%2Fc?a=1+2%21&b=%41&c HTTP/1.1\r\n") + kHost + "Connection: close\r\n\r\n",
       {"HTTP/1.1 200 OK", "Connection: close", "path=/echo/a b/c a=1 2! b=A has_c=1"}},
      {"HEAD: the head of the GET reply without its body",
       std::string("HEAD /file HTTP/1.1\r\n") + kHost + "Connection: close\r\n\r\n",
       {"HTTP/1.1 200 OK", "Date: ", "Content-Length: 10"}, {"0123456789"}},
      {"chunked request body",
       std::string("POST /echo HTTP/1.1\r\n") + kHost +
           "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n",
       {"HTTP/1.1 200 OK", "got:abcdefg"}},
      {"deflated request body, read inflated",
       std::string("POST /echo HTTP/1.1\r\n") + kHost + "Content-Encoding: deflate\r\nContent-Length: " +
           std::to_string(packed.size()) + "\r\nConnection: close\r\n\r\n" + packed,
       {"HTTP/1.1 200 OK", "got:" + std::string(5000, 'z')}},
      {"an encoding nobody inflates",
       std::string("POST /echo HTTP/1.1\r\n") + kHost + "Content-Encoding: br\r\nContent-Length: 3\r\n\r\nabc",
       {"HTTP/1.1 415 ", "Connection: close"}},
      {"pipelined requests are answered in order",
       std::string("GET /echo/1 HTTP/1.1\r\n") + kHost + "\r\nPOST /echo HTTP/1.1\r\n" + kHost +
           "Content-Length: 2\r\n\r\nhiGET /echo/3 HTTP/1.1\r\n" + kHost + "Connection: close\r\n\r\n",
       {"path=/echo/1 ", "got:hi", "path=/echo/3 "}},
      {"a byte range of a reply that allows ranges",
       std::string("GET /file HTTP/1.1\r\n") + kHost + "Range: bytes=2-4\r\nConnection: close\r\n\r\n",
       {"HTTP/1.1 206 Partial Content", "Content-Range: bytes 2-4/10", "Content-Length: 3\r\n", "\r\n\r\n234"}},
      {"a suffix range", std::string("GET /file HTTP/1.1\r\n") + kHost + "Range: bytes=-3\r\nConnection: close\r\n\r\n",
       {"HTTP/1.1 206 ", "Content-Range: bytes 7-9/10", "\r\n\r\n789"}},
      {"a range past the end",
       std::string("GET /file HTTP/1.1\r\n") + kHost + "Range: bytes=10-\r\nConnection: close\r\n\r\n",
       {"HTTP/1.1 416 ", "Content-Range: bytes */10"}, {"0123"}},
      {"several ranges: the whole body",
       std::string("GET /file HTTP/1.1\r\n") + kHost + "Range: bytes=0-1,4-5\r\nConnection: close\r\n\r\n",
       {"HTTP/1.1 200 OK", "0123456789"}},
      {"a stream in chunks", std::string("GET /stream HTTP/1.1\r\n") + kHost + "Connection: close\r\n\r\n",
       {"Transfer-Encoding: chunked", "4\r\none,\r\n", "3\r\ntwo\r\n", "0\r\n\r\n"}},
      {"a stream to an HTTP/1.0 client: bare bytes, then the close",
       std::string("GET /stream HTTP/1.0\r\n") + kHost + "\r\n", {"Connection: close", "\r\n\r\none,two"},
       {"chunked"}},
      {"a page to a client that takes gzip",
       std::string("GET /page HTTP/1.1\r\n") + kHost + "Accept-Encoding: br, gzip\r\nConnection: close\r\n\r\n",
       {"HTTP/1.1 200 OK", "Content-Encoding: gzip", "\r\n\r\n\x1f\x8b"}, {"pppp"}},
      {"a page to a client that refuses gzip",
       std::string("GET /page HTTP/1.1\r\n") + kHost + "Accept-Encoding: gzip;q=0\r\nConnection: close\r\n\r\n",
       {"Content-Length: 4096", std::string(4096, 'p')}, {"Content-Encoding"}},
      {"a head that is not HTTP", "NONSENSE\r\n\r\n", {"HTTP/1.1 400 Bad Request"}},
  };
  for (const auto& c : cases) {
    std::string reply = Exchange(s.port(), c.request);
    // Each fragment is searched for after the end of the previous match, which checks the order
    // too: the three pipelined answers must come in the order of their requests.
    size_t at = 0;
    for (const auto& e : c.expect) {
      size_t found = reply.find(e, at);
      EXPECT_NE(found, std::string::npos) << c.name << ": no \"" << e << "\" in\n" << reply;
      // A fragment that is missing leaves the position alone, so the remaining ones are still
      // checked from the same place.
      if (found != std::string::npos) at = found + e.size();
    }
    // Unwanted text is looked for in the whole reply, headers included.
    for (const auto& a : c.absent) EXPECT_EQ(reply.find(a), std::string::npos) << c.name << ": \"" << a << "\" in\n" << reply;
  }
}

// curl waits for "100 Continue" before it sends a large body; a handler that
// refuses without reading it must not ask for it.
TEST(Transport, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  auto r = EchoRouter();
  r->Post("/refuse", [](http::Request&, http::Response& w) {
    w.SetStatus(403);
    w.Write("no");
  });
  wuitest::Served s(r->RootPtr());
  int fd = wuitest::Dial(s.port());
  ASSERT_GE(fd, 0);
  // Only the head goes out; the body is held back until the server asks for it, as curl does.
  SendAll(fd, std::string("POST /echo HTTP/1.1\r\n") + kHost + "Content-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  std::string interim = ReadReply(fd, "\r\n\r\n");
  // Compared in full: before the body arrives, nothing but the interim reply may have been sent.
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  SendAll(fd, "hello");
  EXPECT_NE(ReadReply(fd, "got:hello").find("got:hello"), std::string::npos);
  ::close(fd);

  // Five million bytes are announced and never sent, so the server has to answer without waiting
  // for them. It must then close, because later bytes on this connection could not be told apart
  // from the missing body.
  std::string refused = Exchange(s.port(), std::string("POST /refuse HTTP/1.1\r\n") + kHost +
                                               "Content-Length: 5000000\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(refused.find("100 Continue"), std::string::npos) << refused;
  EXPECT_EQ(refused.rfind("HTTP/1.1 403 ", 0), 0u) << refused;
  EXPECT_NE(refused.find("Connection: close"), std::string::npos) << "the unread body ends the connection\n" << refused;
}

TEST(Transport, QueryTextDecoding) {
  // A plus becomes a space, and hex digits count in either case. Broken escapes stay as written,
  // so "%zz%4" survives. A doubled "&" adds no entry, and a key without "=" is kept with an empty
  // value. Splitting comes before decoding: in "a%3Db=c%26d" the escaped "=" and "&" end up inside
  // the key and the value.
  struct Case {
    const char* text;
    http::Params want;
  } cases[] = {
      {"a=1&b=x+y", {{"a", "1"}, {"b", "x y"}}},
      {"k=%E4%BD%A0%e5%a5%bd", {{"k", "你好"}}},
      {"bad=%zz%4&&empty=&flag", {{"bad", "%zz%4"}, {"empty", ""}, {"flag", ""}}},
      {"a%3Db=c%26d", {{"a=b", "c&d"}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(http::ParseQueryText(c.text), c.want) << c.text;
  // Outside a query a plus is an ordinary character and stays.
  EXPECT_EQ(http::PercentDecode("a+b%2F"), "a+b/");
}

// The two lists run in parallel: data[i] holds the content of parts[i].
struct Seen {
  std::vector<http::Part> parts;
  std::vector<std::string> data;
};

// Feeds `body` in pieces of `step` bytes; false when the parser refused it.
bool ParseInSteps(const std::string& boundary, const std::string& body, size_t step, Seen* seen, bool* done) {
  // The first callback opens a part and adds an empty string for it; the second appends to the
  // newest string, since content may come in several pieces. A part without content therefore
  // still has its entry.
  http::FormDataParser p(
      boundary,
      [&](const http::Part& part) {
        seen->parts.push_back(part);
        seen->data.emplace_back();
        return true;
      },
      [&](const char* d, size_t n) {
        seen->data.back().append(d, n);
        return true;
      });
  // The last piece may be shorter than the step. Reaching the end only means nothing was refused;
  // whether the closing boundary came is reported through done.
  for (size_t at = 0; at < body.size(); at += step)
    if (!p.Feed(body.data() + at, std::min(step, body.size() - at))) return false;
  *done = p.Done();
  return true;
}

TEST(Transport, MultipartPartsWhereverTheBytesSplit) {
  // Quotes around the boundary are removed, and the media type is matched without regard to case.
  // A type other than multipart/form-data yields no boundary, even when it carries the parameter.
  EXPECT_EQ(http::MultipartBoundary("multipart/form-data; boundary=\"a b\""), "a b");
  EXPECT_EQ(http::MultipartBoundary("Multipart/Form-Data;boundary=xyz"), "xyz");
  EXPECT_EQ(http::MultipartBoundary("application/json; boundary=xyz"), "");

  // Content that nearly holds the boundary, a name with a quoted semicolon.
  const std::string b = "XyZ";
  // Text before the first boundary and after the closing one is dropped. The second part's content
  // starts with a line break and "--Xy", which the parser must hold back and then release as data
  // once it fails to match. The "--XyZ" after a bare newline is data too, since a boundary inside
  // the body needs a full CRLF before it.
  std::string body = "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"q\"\r\n\r\nhello\r\n--XyZ\r\n"
                     "Content-Disposition: form-data; name=\"file\"; filename=\"a;b \\\"c\\\".bin\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n\r\n--Xy\r\n-XyZ\n--XyZ\r\n--XyZ--\r\nepilogue";
  // A step of 1 splits at every possible place, including inside boundaries and header names, and
  // the last step feeds everything at once. The results must be identical.
  for (size_t step : {size_t(1), size_t(2), size_t(7), body.size()}) {
    Seen seen;
    bool done = false;
    ASSERT_TRUE(ParseInSteps(b, body, step, &seen, &done)) << step;
    EXPECT_TRUE(done) << step;
    ASSERT_EQ(seen.parts.size(), 2u) << step;
    EXPECT_EQ(seen.parts[0].name, "q");
    EXPECT_EQ(seen.parts[0].filename, "");
    EXPECT_EQ(seen.data[0], "hello");
    // The semicolon inside the quotes does not end the parameter, and the backslashes before the
    // inner quotes are removed.
    EXPECT_EQ(seen.parts[1].filename, "a;b \"c\".bin");
    EXPECT_EQ(seen.parts[1].content_type, "application/octet-stream");
    EXPECT_EQ(seen.data[1], "\r\n--Xy\r\n-XyZ\n--XyZ") << step;
  }

  struct Bad {
    const char* name;
    std::string body;
    // A body that merely stops early is not refused, since more bytes could still come; only Done
    // tells it from a complete one, so a caller has to ask after the last piece.
    bool refused;  // else: accepted so far but not complete
  } bad[] = {
      {"no closing boundary", "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nabc", false},
      {"a part without Content-Disposition", "--XyZ\r\nContent-Type: text/plain\r\n\r\nabc\r\n--XyZ--", true},
      {"junk after a boundary", "--XyZ junk\r\n\r\n", true},
      {"a head line without a colon", "--XyZ\r\nnonsense\r\n\r\nabc\r\n--XyZ--", true},
  };
  for (const auto& c : bad) {
    Seen seen;
    bool done = false;
    // Fed three bytes at a time, so the faults must be recognised across pieces as well.
    bool ok = ParseInSteps(b, c.body, 3, &seen, &done);
    if (c.refused) {
      EXPECT_FALSE(ok) << c.name;
    } else {
      EXPECT_TRUE(ok && !done) << c.name;
    }
  }
}

}  // namespace
