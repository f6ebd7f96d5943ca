// The file-drop endpoints over real HTTP on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <thread>
#include <fstream>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testkit/audio/tool_app.h"
#include "web/endpoints/drop/routes.h"
#include "web/http/fileserver.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using Json = nlohmann::json;

// gtest builds a new fixture for each test, so uploads from one test do not reach the next. Member
// order matters: the route lambdas behind `served` refer to `app`, so `app` must be built before
// it and destroyed after it.
class Air : public ::testing::Test {
 protected:
  audiotest::ToolApp app;
  audiotest::Served served{[this](http::Router& r) {
    r.Route("api/tool", [this](http::Router& r) { drop_endpoints::Register(r, app); });
    // The directory is looked up inside the handler, on each request, rather than once at set-up.
    // The wildcard part of the URL becomes the path within it, which lets a test fetch a listed
    // `downloadUrl` as a browser would.
    r.Get("/cache/*", [this](http::Request& req, http::Response& w) {
      http::ServeFS(req, w, *http::DiskFS(app.Dir()), "/" + req.Param("*"));
    });
  }};

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. If the request
  // itself fails, the result is a null Json; its `["data"]` then has size 0, so size checks in the
  // callers fail instead of a null response being read.
  Json Files() {
    auto res = served.Client()->Get("/api/tool/air_files");
    EXPECT_TRUE(res && res->status == 200);
    return res ? Json::parse(res->body) : Json();
  }
  std::string Drop(const std::string& name) { return testkit::ReadFile(fs::path(app.Dir()) / name); }
};

TEST_F(Air, UploadSeveralThenList) {
  // Four parts go in and three files come out: the `note` part has no file name and another field
  // name. The second file holds a NUL, so its length is given explicitly; built from a plain
  // literal it would stop after one byte.
  httplib::MultipartFormDataItems items = {
      {"file", "alpha", "a.txt", "text/plain"},
      {"note", "not a file", "", ""},
      {"file", std::string("b\0b", 3), "sub/b.txt", "text/plain"},
      {"file", "readme", "README", ""},
  };
  auto res = served.Client()->Post("/api/tool/air_upload", items);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  Json env = Json::parse(res->body);
  ASSERT_EQ(env["data"].size(), 3u);
  std::vector<std::string> names;
  // Each returned entry is a full path lying directly in the drop directory, so the `sub/` of
  // `sub/b.txt` must not have created or reached a subdirectory.
  for (auto& p : env["data"]) {
    fs::path path = p.get<std::string>();
    EXPECT_EQ(path.parent_path(), fs::path(app.Dir()));
    names.push_back(path.filename().string());
  }
  // The marker and a number go between stem and extension, or at the end when there is no
  // extension. The number differs from upload to upload, so only its shape is checked.
  EXPECT_THAT(names[0], MatchesRegex("a__vtf__[0-9]+\\.txt"));
  EXPECT_THAT(names[1], MatchesRegex("b__vtf__[0-9]+\\.txt"));
  EXPECT_THAT(names[2], MatchesRegex("README__vtf__[0-9]+"));
  EXPECT_EQ(Drop(names[0]), "alpha");
  EXPECT_EQ(Drop(names[1]), std::string("b\0b", 3));

  // A file without the `__vtf__` marker shares the directory; the count of three below proves the
  // listing skips it.
  testkit::WriteFile(fs::path(app.Dir()) / "zaru.log.log", "not listed");
  Json list = Files();
  ASSERT_EQ(list["data"].size(), 3u);
  // Sorted by name: README, a, b.
  EXPECT_EQ(list["data"][0]["name"], names[2]);
  // Names compare by byte value, so the capital R of README comes before the lower-case a.
  EXPECT_EQ(list["data"][1]["name"], names[0]);
  EXPECT_EQ(list["data"][1]["size"], "5 B");
  EXPECT_EQ(list["data"][1]["downloadUrl"], "/cache/" + names[0]);
  EXPECT_THAT(list["data"][1]["modTime"].get<std::string>(),
              MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
}

TEST_F(Air, UploadWithoutFilePart) {
  // Each part meets only one of two conditions: the first has the field name `file` but no file
  // name, the second a file name under another field. Neither counts as an upload, so the answer
  // is 400 and nothing is written.
  httplib::MultipartFormDataItems items = {{"file", "plain field", "", ""}, {"other", "x", "x.txt", ""}};
  auto res = served.Client()->Post("/api/tool/air_upload", items);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(Json::parse(res->body)["data"], "未找到上传文件");
  EXPECT_TRUE(fs::is_empty(app.Dir()));

  // This body is not multipart at all, which is a different failure from a form without a file.
  // Only the fixed prefix is compared, since `rfind(prefix, 0) == 0` is true exactly when the text
  // starts with it.
  res = served.Client()->Post("/api/tool/air_upload", "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(Json::parse(res->body)["data"].get<std::string>().rfind("upload error: ", 0), 0u);
}

TEST_F(Air, EmptyDrop) {
  auto res = served.Client()->Get("/api/tool/air_files");
  ASSERT_TRUE(res);
  // The whole body is compared, so an empty drop must give `null` rather than `[]`, with the key
  // order and the final newline kept.
  EXPECT_EQ(res->body, "{\"code\":0,\"msg\":\"success\",\"data\":null}\n");
  res = served.Client()->Get("/api/tool/air_download");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // A ZIP without entries is just its end-of-central-directory record: a 4-byte signature and 18
  // zero bytes, 22 in all.
  EXPECT_EQ(res->body, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
}

TEST_F(Air, DeleteOnlyBareNames) {
  // The application is moved down into a subdirectory so that `../x` names a real file outside the
  // drop. Without that file, a delete that escaped the directory would go unnoticed.
  fs::create_directory(app.dir / "app");
  app.dir_path = (app.dir / "app").string();
  testkit::WriteFile(app.dir / "x", "outside");
  testkit::WriteFile(app.dir / "app" / "k__vtf__1.txt", "inside");

  auto c = served.Client();
  // `%2F` decodes to a slash, so the handler sees `../x`. It answers 400 with the id echoed back,
  // and the file must still exist.
  auto res = c->Delete("/api/tool/air_delete?id=..%2Fx");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(Json::parse(res->body)["data"], "../x");
  EXPECT_TRUE(fs::exists(app.dir / "x"));

  // This name has the right form, so it passes the name check and fails only at removal. That is
  // why the status is 500 here and 400 for refused names.
  res = c->Delete("/api/tool/air_delete?id=missing__vtf__2.txt");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(Json::parse(res->body)["data"], "remove missing__vtf__2.txt: no such file or directory");

  // Only drop files go: the log (and every later record) survives.
  testkit::WriteFile(fs::path(app.dir_path) / "zaru.log.log", "{\"msg\":\"kept\"}\n");
  // A directory whose name carries the marker shows that the name alone is not enough for a
  // delete.
  fs::create_directory(fs::path(app.dir_path) / "d__vtf__3");
  for (const char* id : {"zaru.log.log", "d__vtf__3"}) {
    res = c->Delete(std::string("/api/tool/air_delete?id=") + id);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << id;
  }
  EXPECT_EQ(testkit::ReadFile(fs::path(app.dir_path) / "zaru.log.log"), "{\"msg\":\"kept\"}\n");
  // Both leftovers are removed by hand so that the final emptiness check depends only on the last
  // delete request.
  fs::remove(fs::path(app.dir_path) / "zaru.log.log");
  fs::remove(fs::path(app.dir_path) / "d__vtf__3");

  res = c->Delete("/api/tool/air_delete?id=k__vtf__1.txt");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "{\"code\":0,\"msg\":\"success\",\"data\":\"k__vtf__1.txt\"}\n");
  EXPECT_TRUE(fs::is_empty(app.dir_path));
}

TEST_F(Air, DownloadAllUnzipsToTheSameBytes) {
  std::string big(3 << 20, '\0');
  uint32_t x = 7;
  // A linear congruential generator fills 3 MiB with repeatable bytes that barely compress.
  // Unsigned arithmetic wraps by definition, and the top byte is taken because the low bits of
  // such a generator repeat quickly. The empty upload next to it covers an entry with no data.
  for (auto& ch : big) ch = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  httplib::MultipartFormDataItems items = {
      {"file", "one", "one.txt", ""}, {"file", big, "big.bin", ""}, {"file", "", "empty", ""}};
  auto res = served.Client()->Post("/api/tool/air_upload", items);
  ASSERT_TRUE(res && res->status == 200);
  testkit::WriteFile(fs::path(app.Dir()) / "other.mp3", "not zipped");

  res = served.Client()->Get("/api/tool/air_download");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/zip");
  testkit::TempDir out;
  testkit::WriteFile(out / "all.zip", res->body);
  // An independent reader checks the archive: unzip verifies each entry's CRC and returns a
  // non-zero status on a mismatch.
  auto r = testkit::RunProgram({"/usr/bin/unzip", "-q", (out / "all.zip").string(), "-d", (out / "x").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  std::map<std::string, std::string> got;
  for (auto& e : fs::directory_iterator(out / "x")) got[e.path().filename().string()] = testkit::ReadFile(e.path());
  ASSERT_EQ(got.size(), 3u);
  // Entries carry the stored names, so each one is looked up in the drop directory under the same
  // name. The count above also rules out `other.mp3`.
  for (auto& [name, data] : got) EXPECT_EQ(data, Drop(name)) << name;
}

TEST_F(Air, HostileNamesAreStoredSafeAndListedEscaped) {
  // With its extension this name is 304 bytes, above the 255 that common Linux file systems allow
  // for one name. The other two uploads bring characters with a meaning in URLs, and an invalid
  // UTF-8 byte, a text-direction override and a control character.
  std::string long_name(300, 'n');
  httplib::MultipartFormDataItems items = {
      {"file", "1", "a#b?c%d.txt", ""},
      {"file", "2", long_name + ".txt", ""},
      {"file", "3", "x\xff\xE2\x80\xAEy\x01.txt", ""},
  };
  auto res = served.Client()->Post("/api/tool/air_upload", items);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  // Parsing is already a check, because the JSON library throws on ill-formed UTF-8; a raw `\xff`
  // in a listed name would end the test here.
  Json list = Files();
  ASSERT_EQ(list["data"].size(), 3u) << res->body << list;
  std::map<std::string, std::string> content_by_url;
  for (auto& f : list["data"]) {
    std::string name = f["name"], url = f["downloadUrl"];
    EXPECT_LE(name.size(), 255u) << name;
    EXPECT_EQ(name.find_first_of(std::string("\x01\r\n\t", 4)), std::string::npos) << name;
    EXPECT_EQ(name.find("\xE2\x80\xAE"), std::string::npos) << "no right-to-left override: " << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".txt") << name;
    // The search starts at 7, just past `/cache/`. A bare `#` or `?` would cut the path short when
    // the address is opened.
    EXPECT_EQ(url.find_first_of("#?", 7), std::string::npos) << url;
    // the listed address serves the file, and the listed name deletes it
    auto got = served.Client()->Get(url.c_str());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200) << url;
    content_by_url[url] = got->body;
  }
  // The map is keyed by address, so three entries mean that no two uploads share one.
  EXPECT_EQ(content_by_url.size(), 3u);
  for (auto& f : list["data"]) {
    std::string id = f["name"];
    // The name has to be encoded for the query string; a raw `#` or `%` in it would change the id
    // that the server decodes.
    auto del = served.Client()->Delete(("/api/tool/air_delete?id=" + httplib::detail::encode_query_param(id)).c_str());
    ASSERT_TRUE(del);
    EXPECT_EQ(del->status, 200) << id << del->body;
  }
  EXPECT_TRUE(fs::is_empty(app.Dir()));
}

TEST_F(Air, AnUploadInProgressIsNotListedServedOrZipped) {
  const std::string boundary = "zaruBoundary7";
  const std::string head = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"slow.bin\"\r\n\r\n";
  // A raw socket is used because the client library would send the body in one go. Here the
  // request can stop after 1 MiB of file data while its Content-Length already promises the rest.
  const std::string half(1 << 20, 'h');
  // Headers, the part's head and half of its bytes, then the client waits.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(served.Port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The second half leads the tail, so the finished file is 2 MiB, and the closing boundary
  // arrives only after the checks on the unfinished upload.
  std::string tail = half + "\r\n--" + boundary + "--\r\n";
  std::string request = "POST /api/tool/air_upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: "
                        "multipart/form-data; boundary=" + boundary + "\r\nContent-Length: " +
                        std::to_string(head.size() + half.size() + tail.size()) + "\r\n\r\n" + head + half;
  // MSG_NOSIGNAL turns a connection closed by the server into a failed assertion; otherwise
  // SIGPIPE could end the whole test process.
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  // Wait until the server has written the first half somewhere.
  auto bytes_on_disk = [&] {
    uintmax_t n = 0;
    for (auto& e : fs::directory_iterator(app.Dir())) n += e.is_regular_file() ? e.file_size() : 0;
    return n;
  };
  // Waits up to 500 times 10 ms, about 5 seconds. The threshold is 512 KiB of the 1 MiB sent,
  // which leaves room for bytes still held in buffers.
  for (int i = 0; i < 500 && bytes_on_disk() < half.size() / 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(bytes_on_disk(), half.size() / 2);

  Json list = Files();
  EXPECT_TRUE(list["data"].is_null()) << list;
  auto zip = served.Client()->Get("/api/tool/air_download");
  ASSERT_TRUE(zip);
  EXPECT_EQ(zip->body.size(), 22u) << "an empty archive";

  ASSERT_EQ(::send(fd, tail.data(), tail.size(), MSG_NOSIGNAL), static_cast<ssize_t>(tail.size()));
  std::string reply;
  char buf[4096];
  // The request asked for `Connection: close`, so `recv` returns 0 once the reply is complete and
  // the loop ends without parsing any lengths.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_NE(reply.find("200 OK"), std::string::npos) << reply;
  list = Files();
  ASSERT_EQ(list["data"].size(), 1u);
  EXPECT_EQ(list["data"][0]["size"], "2.0 MB");
  EXPECT_THAT(list["data"][0]["name"].get<std::string>(), MatchesRegex("slow__vtf__[0-9]+\\.bin"));
}

// Reads the process's peak resident memory in kB. `substr(6)` skips `VmHWM:`, and `stol` passes
// over the blanks and stops before the unit. Returns -1 if the line is missing. The kernel's
// figure is a high-water mark, so a short spike still shows afterwards.
long PeakKB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

TEST_F(Air, LargeUploadIsNotHeldInMemory) {
  const size_t size = 200u << 20;
  const std::string boundary = "zaruBoundary42";
  const std::string head = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.iso\"\r\n"
                           "Content-Type: application/octet-stream\r\n\r\n";
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  std::string block(1 << 16, 'q');
  long before = PeakKB();
  // Client and server share this process, so the client must not hold the 200 MiB body either. The
  // library calls the provider repeatedly with the current offset, and each call sends one piece:
  // first the head, then 64 KiB blocks of file data, then the tail.
  auto res = served.Client()->Post(
      "/api/tool/air_upload", head.size() + size + tail.size(),
      [&](size_t offset, size_t length, httplib::DataSink& sink) {
        size_t end = offset + length;
        if (offset < head.size()) return sink.write(head.data() + offset, head.size() - offset);
        if (offset < head.size() + size) {
          // The piece is limited by the block, by the file bytes left before the tail, and by the
          // range the library asked for. 200 MiB is exactly 3200 full blocks when nothing cuts one
          // short.
          size_t n = std::min({block.size(), head.size() + size - offset, end - offset});
          return sink.write(block.data(), n);
        }
        size_t t = offset - head.size() - size;
        return sink.write(tail.data() + t, tail.size() - t);
      },
      "multipart/form-data; boundary=" + boundary);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  fs::path stored = Json::parse(res->body)["data"][0].get<std::string>();
  EXPECT_EQ(fs::file_size(stored), size);
  // Both readings are in kB, so the peak may grow by less than 64 MiB, well under the 200 MiB that
  // was sent.
  EXPECT_LT(PeakKB() - before, 64 * 1024) << "the upload went through memory";
}

}  // namespace
