// Translation into the current language, and the two helpers that fold the client-script
// markup onto one line.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "bxbuild.h"
#include "bxconfig.h"
#include "bxtranslate.h"

namespace vexilo {
namespace {

// Sets the process-wide language for one test and puts the old one back.
class LanguageScope {
 public:
  // The old value is read in the member initializer, before SetValue runs, so the destructor can
  // write it back. The scope ends with the block, so a test that returns early from a failed
  // assertion still restores the language.
  explicit LanguageScope(const std::string& lang) : saved_(GetValue("lang")) { SetValue("lang", lang); }
  ~LanguageScope() { SetValue("lang", saved_); }
  // Copies are deleted so that each change is undone exactly once, at the end of the scope that
  // made it.
  LanguageScope(const LanguageScope&) = delete;
  LanguageScope& operator=(const LanguageScope&) = delete;

 private:
  // Language value in effect before this scope, written back unchanged by the destructor.
  std::string saved_;
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Expected result for the key "welcome_all_set" under en_US. The key itself is not English text,
// so English changes it too.
const char kWelcomeEnglish[] =
    "All set! You can now print from compatible websites or through other available integration methods.";
// Expected result for the same key under pt_BR. The compiler joins the two literals into one
// string.
const char kWelcomePortuguese[] =
    "Tudo certo! Você já pode realizar impressões nos sites compatíveis ou através das outras formas de integração "
    "disponíveis.";

// Every English text of the interface that has a Brazilian Portuguese form.
const Pairs& PortugueseRows() {
  // Built once on the first call and shared by the language tests. BrazilianPortuguese pins its
  // size at 44, so adding or dropping a row means updating that count.
  static const Pairs rows = {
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
  return rows;
}

// Texts that no table holds: labels that stay English, and near misses of real keys.
const std::vector<std::string>& UntranslatedTexts() {
  // Each entry must come back from Translate unchanged under both pt_BR and en_US. The near misses
  // differ from a real key only by case, a leading or trailing space, a trailing period, or a
  // missing "!" or ":", so they check that lookup is exact.
  static const std::vector<std::string> texts = {
      "API",
      "Admin",
      "Build",
      "Hostname",
      "IP",
      "Live preview",
      "Alternative: Local network printing (e.g. allow printing from mobile devices on your LAN)",
      "No printers found.",
      "settings",
      "SETTINGS",
      " Settings",
      "Settings ",
      "Credentials updated successfully",
      "Sent to printer",
      "",
      "Lab&Co <b>",
  };
  return texts;
}

// Builds the anchor that the not_installed message is expected to contain. The quoting and the
// target attribute must match Translate's output character for character.
std::string NotInstalledLink(const std::string& address, const std::string& text) {
  return "<a href=\"" + address + "\" target=\"_blank\">" + text + "</a>";
}

TEST(Translate, BrazilianPortuguese) {
  LanguageScope lang("pt_BR");
  // Fails whenever a row is added or removed without updating this count.
  EXPECT_EQ(PortugueseRows().size(), 44u);
  for (const auto& [english, portuguese] : PortugueseRows()) {
    EXPECT_EQ(Translate(english), portuguese) << english;
  }
  EXPECT_EQ(Translate("welcome_all_set"), kWelcomePortuguese);
  // Under pt_BR, a text outside the table falls through to the input itself.
  for (const auto& text : UntranslatedTexts()) {
    EXPECT_EQ(Translate(text), text) << text;
  }
}

// Under en_US the English texts map to themselves, and only keys that are not English text, such
// as welcome_all_set, are rewritten.
TEST(Translate, EnglishChangesOnlyTheSpecialKeys) {
  LanguageScope lang("en_US");
  for (const auto& [english, portuguese] : PortugueseRows()) {
    EXPECT_EQ(Translate(english), english) << english;
  }
  for (const auto& text : UntranslatedTexts()) {
    EXPECT_EQ(Translate(text), text) << text;
  }
  EXPECT_EQ(Translate("welcome_all_set"), kWelcomeEnglish);
}

TEST(Translate, OtherLanguageValuesChangeNothing) {
  // Only the exact values "pt_BR" and "en_US" select a language. Other case, a missing region, an
  // unknown code, or a leading or trailing space all leave every text untranslated. Each const
  // char* is copied into a std::string for LanguageScope.
  for (const std::string value : {"", "pt_br", "PT_BR", "en_us", "en", "pt", "fr_FR", " pt_BR", "en_US "}) {
    LanguageScope lang(value);
    for (const auto& [english, portuguese] : PortugueseRows()) {
      EXPECT_EQ(Translate(english), english) << "lang='" << value << "' " << english;
    }
    // Here even the special keys come back as their own names, unlike under en_US, where
    // welcome_all_set expands.
    for (const std::string key : {"welcome_all_set", "not_installed", "API"}) {
      EXPECT_EQ(Translate(key), key) << "lang='" << value << "'";
    }
  }
}

TEST(Translate, NotInstalledLinksToTheDownloadPageOfTheLanguage) {
  // The English message links to <site>/download and the Portuguese one to <site>/br/download, the
  // same "/br" suffix that GetSiteUrlWithLang adds.
  const std::string site = build::kSiteUrl;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"en_US", "If you are seeing this message it is because Vexilo Brivaxo is not installed on your computer. " +
                    NotInstalledLink(site + "/download", "Download and install") + "."},
      {"pt_BR", "Se você está vendo essa mensagem é porque Vexilo Brivaxo não está instalado no seu computador. " +
                    NotInstalledLink(site + "/br/download", "Faça download e instale") + "."},
  };
  for (const auto& [value, expected] : cases) {
    LanguageScope lang(value);
    EXPECT_EQ(Translate("not_installed"), expected) << value;
  }
}

TEST(Translate, SiteAddressFollowsTheLanguage) {
  const std::string site = build::kSiteUrl;
  // Only the exact value pt_BR appends "/br". Empty, en_US and lowercase pt_br all give the bare
  // site address.
  const Pairs cases = {{"pt_BR", site + "/br"}, {"en_US", site}, {"", site}, {"pt_br", site}};
  for (const auto& [value, expected] : cases) {
    LanguageScope lang(value);
    EXPECT_EQ(GetSiteUrlWithLang(), expected) << value;
  }
}

// Translate reads the language on each call, so a SetValue between calls changes the very next
// result. The scope still restores the value from before the test.
TEST(Translate, LanguageChangesTakeEffectAtOnce) {
  LanguageScope lang("en_US");
  EXPECT_EQ(Translate("Settings"), "Settings");
  SetValue("lang", "pt_BR");
  EXPECT_EQ(Translate("Settings"), "Configurações");
  SetValue("lang", "en_US");
  EXPECT_EQ(Translate("Settings"), "Settings");
}

// Each CR and each LF becomes one space, except that a CR directly followed by an LF counts as one
// break. So "\r\n\n\r" gives CRLF → 1, LF → 1, CR → 1, three spaces in all.
TEST(ReplaceLineBreaksWithSpaces, EachBreakBecomesOneBlank) {
  const Pairs cases = {
      {"a\r\nb", "a b"},
      {"a\n\nb", "a  b"},
      {"a\r\rb", "a  b"},
      {"a\n\rb", "a  b"},  // LF then CR is two breaks
      {"a\r\n\r\nb", "a  b"},
      {"a\rb", "a b"},
      {"a\nb", "a b"},
      {"\r\n", " "},
      {"\n", " "},
      {"\r", " "},
      {"a\r", "a "},
      {"\r\n\n\r", "   "},
      {"", ""},
      {"no breaks", "no breaks"},
      {"a\tb  c", "a\tb  c"},
      {"x\xE2\x80\xA8y", "x\xE2\x80\xA8y"},  // U+2028 is not a line break here
  };
  for (const auto& [input, expected] : cases) {
    // PrintToString escapes control characters, so a failure shows which breaks the input held.
    EXPECT_EQ(replaceLineBreaksWithSpaces(input), expected) << testing::PrintToString(input);
  }
}

// Both ends are trimmed and any run of white space becomes one blank. White space covers the ASCII
// space, tab, CR, LF, VT and FF, plus the Unicode spaces marked below, but not zero-width
// characters.
TEST(RemoveDoubleSpaces, RunsOfWhiteSpaceBecomeOneBlank) {
  const Pairs cases = {
      {"  a\t b\n", "a b"},
      {"", ""},
      {"   ", ""},
      {"\t\r\n\v\f", ""},
      {"a", "a"},
      {"a b", "a b"},
      {"a  b   c", "a b c"},
      {" a ", "a"},
      {"a\r\nb", "a b"},
      {"a\xC2\xA0\xC2\xA0" "b", "a b"},                   // no-break spaces
      {"a\xC2\x85" "b", "a b"},                           // next line
      {"\xE3\x80\x80" "a\xE2\x80\x83" "b\xE2\x80\xA8", "a b"},  // ideographic space, em space, line separator
      {"a\xE2\x80\xAF" "b\xE2\x81\x9F" "c\xE1\x9A\x80" "d\xE2\x80\xA9", "a b c d"},
      {"a\xE2\x80\x8B" "b", "a\xE2\x80\x8B" "b"},         // a zero-width space is no white space
      {"a\xEF\xBB\xBF" "b", "a\xEF\xBB\xBF" "b"},         // nor is a byte order mark
      {"é  ü", "é ü"},
      {"<div>\n  <span>x</span>\n</div>", "<div> <span>x</span> </div>"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(removeDoubleSpaces(input), expected) << testing::PrintToString(input);
  }
}

}  // namespace
}  // namespace vexilo
