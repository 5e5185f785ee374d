#pragma once

namespace platform::tls {

// Client settings. Peer verification is not implemented: the client reports
// what it is shown and never assesses it, so the flag must stay set.
struct Config {
    bool insecureSkipVerify = true;
};

}  // namespace platform::tls
