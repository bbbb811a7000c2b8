// The HTTP server: every path and method reaches HandleRequest; connections are served by a
// few event-loop threads.
#pragma once

#include <string>

namespace vexilo {

// Cleans a request path as the router does: "" for a clean path, else the clean path
// that the client is redirected to (status 301).
std::string CleanPathRedirect(const std::string& path);

// Listens on every interface (IPv6 and IPv4) at port and serves until that fails.
// Returns the error text.
std::string ListenAndServe(const std::string& port);

}  // namespace vexilo
