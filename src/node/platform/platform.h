// The few operating-system facilities the node needs beyond files and
// sockets, with what they mean on this platform (Linux):
// opening a browser, the per-user data folder, the folder of the running
// program, the local-network address and probing a port.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace z1 {

// Asks the desktop to open `url` in the default browser (xdg-open), without
// waiting for it. False when the request cannot even be started.
bool open_browser(const std::string& url);

// Where per-user application data lives: `APPDATA` when set (as on the
// system the program was first made for), else `XDG_DATA_HOME`, else
// "$HOME/.local/share", else ".".
std::string user_data_base();

// The folder holding the running executable, or absent.
std::optional<std::string> executable_dir();

// The address other machines on the local network can reach this one at:
// a UDP socket bound to 0.0.0.0:0 and connected (no packet sent) to
// 192.0.2.1:9 reveals it. Absent when any step fails.
std::optional<std::string> lan_address();

// Whether a TCP listener on 0.0.0.0:`port` can be opened right now (it is
// closed again at once).
bool port_is_free(uint16_t port);

}  // namespace z1
