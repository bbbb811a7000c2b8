// The client scripts that web applications include: /static/vexilo.js and
// /static/vexilo_local.js, generated per request with the port and translated texts.
#pragma once

#include <string>

namespace vexilo {

class Context;

std::string GetHtmlInclude();
std::string GetVexiloJsInclude(Context& context);
std::string GetVexiloLocalJsInclude();

}  // namespace vexilo
