#pragma once
// One client connection: its requests read and answered one after another.
#include "platform/httpd/loop.h"
#include "platform/httpd/task.h"

namespace httpd {

class Router;

Task<void> serveConnection(detail::Conn& conn, const Router& router);

}  // namespace httpd
