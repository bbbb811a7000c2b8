// Outgoing HTTP requests, the instance probe, the port test, the browser start and the
// machine's network identity.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace vexilo {

// GET with keys "url" and optional "timeout" (whole seconds, default 10). The body of a
// 200 answer, else the empty text.
std::string DoRequest(const std::map<std::string, std::string>& options);

struct PostResult {
  bool answered = false;  // an HTTP answer (any status) arrived
  long status = 0;
  std::string body;       // what was read, also when reading broke off
};
// Form POST with an overall time limit (agent-to-agent forwarding).
PostResult DoFormPost(const std::string& url, const std::string& body, int timeout_seconds);

// Percent-encoding as application/x-www-form-urlencoded writes it.
std::string FormEncode(const std::string& text);

bool IsServerRunning();
bool IsPortFree(const std::string& port);
void OpenBrowser(const std::string& url);
std::string GetHostname();
std::string GetLocalIP();
std::vector<std::string> GetLocalIPs();

}  // namespace vexilo
