#pragma once
// Gzip for buffered text replies, as browsers ask for it: pages, scripts,
// styles and JSON shrink several times for clients on the LAN.
#include <string>
#include <string_view>

namespace http {

// The client's Accept-Encoding admits gzip (and does not give it q=0).
bool AcceptsGzip(std::string_view accept_encoding);
// Text types worth compressing (not event streams or media).
bool CompressibleType(std::string_view content_type);
// `in` as a gzip member; "" when zlib fails (then send it as it is).
std::string GzipBody(std::string_view in);

}  // namespace http
