/*
 * Translates interface texts into the configured language: Brazilian Portuguese comes from a fixed
 * table keyed by the English text, two special keys expand to whole sentences in either language,
 * and any other language or unknown key comes back unchanged. Each call reads "lang" from the
 * configuration, so a change of language shows on the next lookup. Also builds the site address
 * with the language path and flattens line breaks and runs of white space in text.
 */
#include "bxtranslate.h"

#include <map>

#include "bxbuild.h"
#include "bxconfig.h"
#include "bxtext.h"

namespace vexilo {

namespace {

const std::map<std::string, std::string>& PortugueseTable() {
  // Built once, on the first Portuguese lookup, as a function-local static.
  static const std::map<std::string, std::string> table = {
      {"Available printers", "Impressoras disponíveis"},
      {"Reload?", "Recarregar?"},
      {"Checking Vexilo status...", "Verificando status Vexilo..."},
      {"Vexilo is not running", "Vexilo não está rodando"},
      {"Detect hosts automatically", "Detectar hosts automaticamente"},
      {"Remote Vexilo servers", "Servidores Vexilo remotos"},
      {"IPs or Hostnames separated by line break.", "IPs ou Hostnames separados por quebra de linha."},
      {"List printers from other servers.", "Listar impressoras de outros servidores."},
      {"Default", "Padrão"},
      {"Device info", "Informações do dispositivo"},
      {"Stop software execution", "Parar execução do software"},
      {"Administrative functions", "Funções administrativas"},
      {"Software info", "Informações do software"},
      {"Welcome", "Bem-vindo"},
      {"Printer", "Impressora"},
      {"Save", "Salvar"},
      {"Home", "Início"},
      {"Settings", "Configurações"},
      {"Language", "Idioma"},
      {"Language updated successfully!", "Idioma atualizado com sucesso!"},
      {"Settings updated successfully!", "Configurações atualizadas com sucesso!"},
      {"Version", "Versão"},
      {"Port", "Porta"},
      {"printing commands", "comandos de impressão"},
      {"Default printer", "Impressora padrão"},
      {"No printers found", "Nenhuma impressora encontrada"},
      {"Printer host/IP", "Host/IP da impressora"},
      {"Printer share name", "Nome de compartilhamento da impressora"},
      {"Loading...", "Carregando..."},
      {"Loading printers...", "Carregando impressoras..."},
      {"Ready to print", "Pronto para imprimir"},
      {"Sent to printer:", "Enviado para a impressora:"},
      {"Print", "Imprimir"},
      {"Could not reach printer", "Impressora não respondeu"},
      {"optional", "opcional"},
      {"Reload printers", "Atualizar impressoras"},
      {"Code to include on your web app", "Código para ser incluído na sua aplicação web"},
      {"If you want to print without specifying a printer, the default printer will be used.",
       "Caso queira imprimir sem especificar uma impressora, a impressora padrão será usada."},
      {"Set up", "Configurar"},
      {"Credentials", "Credenciais"},
      {"Set up credentials for a printer", "Configurar credenciais para uma impressora"},
      {"Credentials updated successfully!", "Credenciais atualizadas com sucesso"},
      {"No printer selected", "Nenhuma impressora selecionada"},
      {"No data to print", "Nenhum dado para imprimir"},
  };
  return table;
}

// The download link is composed at each lookup, from the language of that moment.
std::string NotInstalled(const std::string& lang) {
  // For pt_BR the link points at the "/br" section of the site; every other language gets the
  // plain site address.
  std::string link = "<a href=\"" + std::string(build::kSiteUrl) + (lang == "pt_BR" ? "/br" : "") +
                     "/download\" target=\"_blank\">";
  if (lang == "pt_BR") {
    return "Se você está vendo essa mensagem é porque Vexilo Brivaxo não está instalado no seu computador. " + link +
           "Faça download e instale</a>.";
  }
  return "If you are seeing this message it is because Vexilo Brivaxo is not installed on your computer. " + link +
         "Download and install</a>.";
}

}  // namespace

std::string Translate(const std::string& text) {
  std::string lang = GetValue("lang");
  // Any other value, the empty one included, skips translation entirely, so even "not_installed"
  // and "welcome_all_set" come back as the bare keys.
  if (lang != "pt_BR" && lang != "en_US") return text;
  if (text == "not_installed") return NotInstalled(lang);
  if (lang == "pt_BR") {
    if (text == "welcome_all_set") {
      return "Tudo certo! Você já pode realizar impressões nos sites compatíveis ou através das outras formas de "
             "integração disponíveis.";
    }
    const auto& table = PortugueseTable();
    auto it = table.find(text);
    // Keys missing from the table are returned in English as given.
    return it == table.end() ? text : it->second;
  }
  if (text == "welcome_all_set") {
    return "All set! You can now print from compatible websites or through other available integration methods.";
  }
  // In en_US the keys already are the English text, so only the special key needs expanding.
  return text;
}

std::string GetSiteUrlWithLang() {
  // The same pt_BR rule as the download link, read from the configuration at each call.
  return std::string(build::kSiteUrl) + (GetValue("lang") == "pt_BR" ? "/br" : "");
}

std::string replaceLineBreaksWithSpaces(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A CR LF pair becomes a single space, as does a lone CR or LF, so "a\r\nb\nc" gives "a b c".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out += ' ';
      ++i;
    } else if (text[i] == '\r' || text[i] == '\n') {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string removeDoubleSpaces(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  bool pending = false;
  for (size_t i = 0; i < text.size();) {
    // Uses the same Unicode white-space test as TrimSpaces, so multi-byte spaces such as U+00A0
    // count too.
    size_t n = UnicodeSpaceAt(text, i);
    if (n) {
      // A run of white space turns into one ASCII space only between two pieces of text: leading
      // runs are dropped because out is still empty, and trailing runs because no later character
      // writes the pending space. For example, two spaces, "a", a space, U+00A0, "b" and two more
      // spaces give "a b".
      pending = !out.empty();
      i += n;
      continue;
    }
    if (pending) out += ' ';
    pending = false;
    // Other bytes are copied one at a time, so multi-byte UTF-8 letters pass through unchanged.
    out += text[i++];
  }
  return out;
}

}  // namespace vexilo
