#pragma once
// Server settings: defaults, overridden by APP_WEB_READ_TIMEOUT,
// APP_WEB_WRITE_TIMEOUT, APP_WEB_IDLE_TIMEOUT (Go durations: "50s", "1m30s",
// "1.5h"; "0s" for none), APP_WEB_API_HOST ("host:port") and
// APP_WEB_MAX_CONNECTIONS (a positive count).
#include <chrono>
#include <functional>
#include <string>

#include "core/base/error.h"

namespace web {

struct WebSettings {
  std::chrono::nanoseconds ReadTimeout = std::chrono::seconds(50);
  std::chrono::nanoseconds WriteTimeout = std::chrono::seconds(900);
  std::chrono::nanoseconds IdleTimeout = std::chrono::seconds(120);
  std::string APIHost = "0.0.0.0:62026";
  size_t MaxConnections = 512;
};

struct Settings {
  WebSettings Web;
};

using Getenv = std::function<const char*(const char*)>;
// An error names the variable and why its value does not parse.
base::Error ReadSettings(Settings* out, const Getenv& getenv);

// Go's time.ParseDuration.
base::Error ParseDuration(const std::string& text, std::chrono::nanoseconds* out);

}  // namespace web
