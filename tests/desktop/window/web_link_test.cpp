// The desktop's web addresses follow the address the server listens on.
#include <gtest/gtest.h>

#include "desktop/window/web_link.h"

namespace {

TEST(WebLink, FollowsTheListenAddress) {
  struct Case {
    const char* listen;
    const char* a;
    const char* b;
  };
  const Case cases[] = {
      {"0.0.0.0:62026", "http://localhost:62026", "http://192.168.1.9:62026"},
      {":8080", "http://localhost:8080", "http://192.168.1.9:8080"},
      {"[::]:9000", "http://localhost:9000", "http://192.168.1.9:9000"},
      {"127.0.0.1:40001", "http://127.0.0.1:40001", "http://127.0.0.1:40001"},
      {"[::1]:7000", "http://[::1]:7000", "http://[::1]:7000"},
      {"zaru.lan:80", "http://zaru.lan:80", "http://zaru.lan:80"},
  };
  for (const auto& c : cases) {
    desktop::VisitLink l = desktop::LinksFor(c.listen, "192.168.1.9");
    EXPECT_EQ(l.A, c.a) << c.listen;
    EXPECT_EQ(l.B, c.b) << c.listen;
  }
}

}  // namespace
