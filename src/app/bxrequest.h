// The per-request context and the dispatcher from a path to a module action.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "bxconfig.h"
#include "bxtemplate.h"

namespace vexilo {

struct Request {
  std::string method;  // as received
  std::string target;  // origin form: path and query as received
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool body_too_large = false;  // the body passed the form limit and was discarded
  std::string peer_address;     // the client's address, IPv4-mapped IPv6 given as IPv4
  std::string local_address;    // our address of the connection, same form

  // First value of a header, compared without regard to case; empty when absent.
  std::string Header(const std::string& name) const;
};

struct Response {
  int status = 200;
  bool status_sent = false;  // an action already chose the status (a redirect)
  std::vector<std::pair<std::string, std::string>> headers;

  void SetHeader(const std::string& name, const std::string& value);  // replaces
  std::string GetHeader(const std::string& name) const;
  void WriteHeader(int code);  // only the first call counts; later headers don't reach the client
};

inline constexpr size_t kMaxFormBody = 10485760;

class Context {
 public:
  ::vexilo::Response ResponseWriter;
  ::vexilo::Request HttpRequest;
  ::vexilo::Values Values;
  ::vexilo::ArrayValues ArrayValues;
  ::vexilo::Values RequestValues;

  void SetRequest(::vexilo::Request request);
  std::string GetOutput();
  void AllowCrossOrigin();
  std::string GetRequestMethod() const;  // lower case
  bool HasRequestValue(const std::string& name) const;
  std::string RequestValue(const std::string& name) const;  // empty when absent
  std::string Redirect(const std::string& target);
  std::string Render(const std::string& module, const std::string& action, TemplateData data);
  void SetTemplateDefaultData(TemplateData& data) const;

  // Module actions, <Module>_<Action>.
  std::string Default_Index();
  std::string Default_Menu();
  std::string Default_Admin();
  std::string Default_Api();
  std::string Default_Running();
  std::string Running_Index();
  std::string Print_Index();
  std::string Print_List();
  std::string Print_Status();
  std::string Api_Print();
  std::string Api_Printers();
  std::string Settings_Detectremotehosts();
  std::string Settings_Index();
  std::string Settings_Update();
  std::string Settings_Printers();
  std::string Credentials_Index();
  std::string Credentials_Update();
  std::string Lang_Index();
  std::string Lang_Update();
  std::string Status_Index();
  std::string Status_Exit();
  std::string Log_Index();
  std::string Quit_Index();
  std::string Update_Index();

 private:
  std::string RenderLayout(std::string page);
  std::string ReadStaticFile(const std::string& noqs);
  bool IsLocalPeer() const;
  bool IsCrossSite() const;
  std::string Forbidden();
};

// The title-case rule that turns a path segment into part of an action name.
std::string TitleCase(const std::string& segment);

// Decodes a URL query or form body: pairs split at "&", "+" as blank, percent escapes;
// pairs that don't decode are skipped. Values of one name are joined in order.
std::vector<std::pair<std::string, std::string>> ParseQuery(const std::string& text);

// The whole answer to one request: builds a Context, runs it, gives the body.
std::string HandleRequest(Request request, Response& response);

}  // namespace vexilo
