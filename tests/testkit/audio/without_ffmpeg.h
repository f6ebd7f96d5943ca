#pragma once
// Runs the current test once more in a child process that cannot find
// ffmpeg: a private mount namespace hides /usr/bin/ffmpeg behind /dev/null
// (not a regular file, so it does not count) and PATH names no other ffmpeg.
//
//   TEST(X, NoFFmpeg) {
//     if (!audiotest::InChildWithoutFFmpeg()) return;  // parent: child checked
//     ... the body runs in the child ...
//   }
//
// Skips the test where mount namespaces are not allowed.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace audiotest {

inline bool InChildWithoutFFmpeg() {
  if (std::getenv("ZARU_TEST_NO_FFMPEG") != nullptr) return true;
  if (testkit::RunProgram({"/usr/bin/unshare", "-m", "/bin/true"}).status != 0) {
    [] { GTEST_SKIP() << "no mount namespaces here"; }();
    return false;
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    ADD_FAILURE() << "cannot find the test binary";
    return false;
  }
  self[n] = '\0';
  auto r = testkit::RunProgram(
      {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
       "mount --bind /dev/null /usr/bin/ffmpeg && exec \"$0\" \"$@\"", self, filter},
      {"ZARU_TEST_NO_FFMPEG=1", "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}, 300);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, ::testing::HasSubstr("[  PASSED  ] 1 test"));
  return false;
}

}  // namespace audiotest
