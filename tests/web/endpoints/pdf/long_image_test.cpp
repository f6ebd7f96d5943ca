// PDF to long image against the real application: the stacked pixels at every
// page seam, and a client that hangs up in the middle.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "media/image/codecs.h"
#include "media/pdf/pool.h"
#include "media_server.h"
#include "testkit/pdf_writer.h"
#include "testkit/testkit.h"

namespace {

using mediatest::MediaServer;
using testkit::PdfPage;

// A page covered by one colour.
PdfPage Solid(double w_pt, double h_pt, uint8_t r, uint8_t g, uint8_t b) {
  PdfPage p;
  p.width = w_pt;
  p.height = h_pt;
  p.image_w = 4;
  p.image_h = 4;
  for (int i = 0; i < 16; ++i) p.rgb += std::string{char(r), char(g), char(b)};
  return p;
}

const uint8_t* Px(const image::Image& img, int x, int y) { return img.Row(y) + size_t(x) * 4; }

TEST(Pdf2LongEndpoint, ManyPagesMeetAtTheirSeams) {
  auto& s = MediaServer::Get();
  // 40 pages of 100 x 50 points at 144 dpi: 200 x 100 pixels each; in the
  // second document page 7 is 60 points narrow, leaving a transparent band.
  for (bool narrow : {false, true}) {
    SCOPED_TRACE(narrow ? "one narrow page" : "equal pages");
    std::vector<PdfPage> pages;
    for (int i = 0; i < 40; ++i)
      pages.push_back(Solid(narrow && i == 7 ? 60 : 100, 50, uint8_t(i * 6), uint8_t(255 - i * 6), uint8_t(i % 2 * 200)));
    auto r = s.Post("/api/tool/pdf2long", {{"file", testkit::MakePdf(pages), "seams.pdf", ""}, {"dpi", "144", "", ""}});
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string file = testkit::ReadFile(s.CacheDir() + "/" + r.lines[0]["data"]["downloadName"].get<std::string>());
    EXPECT_EQ(uint8_t(file[25]), narrow ? 6 : 2);  // RGBA only when a band must stay transparent
    image::Image img;
    ASSERT_FALSE(image::DecodePNG(file, &img));
    ASSERT_EQ(img.width, 200);
    ASSERT_EQ(img.height, 4000);
    for (int i = 0; i < 40; ++i) {
      for (int y : {i * 100, i * 100 + 99}) {  // first and last row of page i
        const uint8_t* p = Px(img, 50, y);
        EXPECT_EQ(p[0], uint8_t(i * 6)) << "page " << i << " row " << y;
        EXPECT_EQ(p[1], uint8_t(255 - i * 6)) << "page " << i << " row " << y;
        EXPECT_EQ(p[2], uint8_t(i % 2 * 200)) << "page " << i << " row " << y;
        EXPECT_EQ(p[3], 255);
      }
    }
    if (narrow) {
      EXPECT_EQ(Px(img, 119, 750)[3], 255);
      EXPECT_EQ(Px(img, 120, 750)[3], 0);
      EXPECT_EQ(Px(img, 199, 799)[3], 0);
    }
  }
  EXPECT_TRUE(s.CacheFilesWith("pdf_long_").empty());
}

// Sends the whole request on a raw socket, to hang up whenever the test likes.
int SendRaw(int port, const std::string& pdf, const std::string& dpi) {
  const std::string b = "zaruboundary";
  std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"gone.pdf\"\r\n" +
                     "Content-Type: application/pdf\r\n\r\n" + pdf + "\r\n--" + b +
                     "\r\nContent-Disposition: form-data; name=\"dpi\"\r\n\r\n" + dpi + "\r\n--" + b + "--\r\n";
  std::string req = "POST /api/tool/pdf2long HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=" +
                    b + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  for (size_t off = 0; off < req.size();) {
    ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return -1;
    off += size_t(n);
  }
  return fd;
}

template <class F>
bool Within(std::chrono::milliseconds limit, F&& done) {
  for (auto t = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - t < limit;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

TEST(Pdf2LongEndpoint, HangUpStopsTheConversionAndRemovesItsFolder) {
  auto& s = MediaServer::Get();
  // 150 scanned pages at 300 dpi would take minutes; the test waits seconds
  // (and stays inside the long-image limits checked before the first page).
  std::vector<PdfPage> pages(150, testkit::ScannedPage());
  int fd = SendRaw(s.Port(), testkit::MakePdf(pages), "300");
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(Within(std::chrono::seconds(60), [&] { return !s.CacheFilesWith("pdf_long_").empty(); }));
  ::close(fd);
  // A bound for a stuck conversion, not a speed figure: one page is far shorter.
  EXPECT_TRUE(Within(std::chrono::seconds(20), [&] {
    return s.CacheFilesWith("pdf_long_").empty() && pdf::GlobalPoolStats().out == 0;
  }));
  EXPECT_TRUE(s.CacheFilesWith("gone_").empty());
}

}  // namespace
