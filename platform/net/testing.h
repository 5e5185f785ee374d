#pragma once
// Test seam: points every later look-up at the given name servers
// ("127.0.0.1:5353,[::1]:5353", as ares_set_servers_ports_csv takes them) in
// place of /etc/resolv.conf's. An empty list restores the system's.
#include <string>

namespace platform::net::testing {

void setNameServers(std::string csv);

}  // namespace platform::net::testing
