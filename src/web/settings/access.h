#pragma once
// Who may use the settings: the page and its endpoints touch the file system
// and the model choice, so only this machine may reach them.
#include <string>
#include <string_view>

namespace settings_page {

// 127.0.0.0/8 and ::1 (IPv4-mapped addresses arrive reduced to IPv4).
bool IsLoopbackIP(std::string_view ip);

// The Host header names this machine: localhost (or *.localhost), a loopback
// address, or this machine's own host name; with or without a port. Keeps a
// foreign site that rebinds its name to 127.0.0.1 out.
bool IsLocalHost(std::string_view host);

}  // namespace settings_page
