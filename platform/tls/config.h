#pragma once

namespace platform::tls {

// Client settings, one per request. The client has no peer verification to
// switch off: it reports what it is shown and never assesses it, and every
// other setting is fixed, so there is nothing to hold yet.
struct Config {};

}  // namespace platform::tls
