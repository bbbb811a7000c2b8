// The page template engine: constructs, escaping by trust, parse errors and execution
// failures that keep the output written so far.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "bxrequest.h"
#include "bxtemplate.h"

namespace vexilo {
namespace {

// Stand-ins with the shapes of the page functions: translate and url_for answer trusted
// text, echo answers untrusted text, get_config reads a context's configuration.
TemplateFunctions TestFunctions() {
  // Each function reads its arguments with at(), so a call with too few arguments throws instead
  // of reading past the vector. Trust comes from the constructor the function returns: translate
  // and url_for answer Raw, so their result is written unescaped, while echo answers Text and is
  // escaped. For example, {{echo "<i>"}} gives &lt;i&gt; but {{translate "<i>"}} gives T(<i>).
  return {
      {"translate", [](const std::vector<TemplateValue>& a) { return TemplateValue::Raw("T(" + a.at(0).text + ")"); }},
      {"url_for", [](const std::vector<TemplateValue>& a) { return TemplateValue::Raw("/" + a.at(0).text); }},
      {"echo", [](const std::vector<TemplateValue>& a) { return TemplateValue::Text(a.at(0).text); }},
      {"get_config",
       [](const std::vector<TemplateValue>& a) {
         // The first argument must be a context value, such as .this, because its context pointer
         // is followed here. The second argument's text is the key. A key that is not stored gives
         // empty text, and Text means the result is escaped: "title" comes out as Vexilo
         // &lt;Brivaxo&gt;.
         const auto& values = a.at(0).context->Values;
         auto it = values.find(a.at(1).text);
         return TemplateValue::Text(it == values.end() ? "" : it->second);
       }},
      {"kind", [](const std::vector<TemplateValue>& a) {
         // The kind's integer value indexes this array, so the order has to follow the kind
         // enumeration, as the "argument kinds" case checks. Quoted literals are trusted, so
         // {{kind "x"}} writes text+trusted.
         static const char* kNames[] = {"text", "list", "rows", "context"};
         return TemplateValue::Raw(std::string(kNames[static_cast<int>(a.at(0).kind)]) +
                                   (a.at(0).trusted ? "+trusted" : ""));
       }},
      {"boom", [](const std::vector<TemplateValue>&) -> TemplateValue { throw std::runtime_error("boom"); }},
      {"printers", [](const std::vector<TemplateValue>&) { return TemplateValue::List({"a", "b"}); }},
  };
}

// The context is built once by the static initialiser and lives for the whole program. The Ref
// pointer stored in TestData therefore stays valid for every test and every run.
const Context& TestContext() {
  static const Context ctx = [] {
    Context c;
    c.Values["title"] = "Vexilo <Brivaxo>";
    return c;
  }();
  return ctx;
}

// Text values are escaped when written, and the Raw bx_output is written as is. The two printers
// rows hold different keys, so $row.Host on the second row writes nothing. The ips list holds
// markup to check escaping inside range. utf8 is 6 bytes long, so len counts bytes, not
// characters.
TemplateData TestData() {
  return {
      {"name", TemplateValue::Text("Ana")},
      {"markup", TemplateValue::Text("<b class=\"x\">Tom & 'Jerry'</b>")},
      {"bx_output", TemplateValue::Raw("<p class=\"page\">body & more</p>")},
      {"empty", TemplateValue::Text("")},
      {"one", TemplateValue::Text("1")},
      {"lang", TemplateValue::Text("pt")},
      {"path", TemplateValue::Text("settings/update")},
      {"utf8", TemplateValue::Text("ação")},  // 6 bytes
      {"ips", TemplateValue::List({"10.0.0.1", "<10.0.0.2>"})},
      {"no_ips", TemplateValue::List({})},
      {"printers", TemplateValue::Table({{{"Name", "Zebra"}, {"Host", "local"}},
                                         {{"Name", "Epson & Co"}, {"RemoteHost", "10.0.0.9"}}})},
      {"no_printers", TemplateValue::Table({})},
      {"this", TemplateValue::Ref(&TestContext())},
  };
}

// The name goes into SCOPED_TRACE so a failure names its row. want is the expected output, or the
// exact error text in ParseErrors.
struct Case {
  const char* name;
  const char* tpl;
  const char* want;
};

TEST(Template, Constructs) {
  // Each template must parse and run without failing. Lone } and }} outside an action are plain
  // text. A missing key writes nothing and is false. A missing key is also not equal to "", which
  // is why that row gives "ne". eq with several values is true when any of them matches. {{-3}} is
  // a number, because a trim marker needs a blank after the minus sign. Inside range, . is the
  // current element, while $.lang and variables outside the loop still reach the page data.
  const Case cases[] = {
      {"plain text", "<!-- note --><p>a } b }}</p>", "<!-- note --><p>a } b }}</p>"},
      {"empty template", "", ""},
      {"value", "[{{.name}}]", "[Ana]"},
      {"blanks inside braces", "[{{ .name }}]", "[Ana]"},
      {"missing key writes nothing", "[{{.nothing}}]", "[]"},
      {"untrusted value escaped", "{{.markup}}", "&lt;b class=&#34;x&#34;&gt;Tom &amp; &#39;Jerry&#39;&lt;/b&gt;"},
      {"trusted value raw", "{{.bx_output}}", "<p class=\"page\">body & more</p>"},
      {"function, quoted argument", "{{translate \"Home\"}}", "T(Home)"},
      {"function, empty argument", "{{url_for \"\"}}", "/"},
      {"function, escapes in quotes", R"({{translate "say \"hi\" \\ ok"}})", R"(T(say "hi" \ ok))"},
      {"function, raw quotes", "{{translate `a\\b`}}", "T(a\\b)"},
      {"function, data argument", "{{url_for .path}}", "/settings/update"},
      {"function, missing key argument", "{{url_for .nothing}}", "/"},
      {"function, context argument", "{{get_config .this \"title\"}}", "Vexilo &lt;Brivaxo&gt;"},
      {"function result trust", "{{echo \"<i>\"}}|{{translate \"<i>\"}}", "&lt;i&gt;|T(<i>)"},
      {"argument kinds", "{{kind .this}} {{kind .ips}} {{kind .name}} {{kind \"x\"}} {{kind .bx_output}}",
       "context list text text+trusted text+trusted"},
      {"parenthesised call", "{{translate (url_for \"x\")}}", "T(/x)"},
      {"if true", "{{if .name}}yes{{end}}", "yes"},
      {"if empty text", "{{if .empty}}yes{{end}}", ""},
      {"if missing", "{{if .nothing}}yes{{else}}no{{end}}", "no"},
      {"if list", "{{if .ips}}a{{end}}{{if .no_ips}}b{{end}}{{if .no_printers}}c{{end}}", "a"},
      {"if context", "{{if .this}}ctx{{end}}", "ctx"},
      {"eq equal", "{{if eq .lang \"pt\"}}pt{{else}}other{{end}}", "pt"},
      {"eq unequal", "{{if eq .lang \"en\"}}en{{else}}other{{end}}", "other"},
      {"eq missing key", "{{if eq .request_success \"1\"}}notice{{else}}quiet{{end}}", "quiet"},
      {"eq missing key with empty text", "{{if eq .request_success \"\"}}eq{{else}}ne{{end}}", "ne"},
      {"eq several", "{{if eq .lang \"en\" \"pt\"}}known{{end}}", "known"},
      {"ne", "{{if ne .one \"1\"}}a{{else}}b{{end}}{{if ne .nothing \"1\"}}c{{end}}", "bc"},
      {"not", "{{if not .empty}}a{{end}}{{if not .nothing}}b{{end}}{{if not .name}}c{{end}}", "ab"},
      {"and or", "{{if and .name .one}}a{{end}}{{if and .name .empty}}b{{end}}{{if or .empty .one}}c{{end}}", "ac"},
      {"eq written", "{{eq .one \"1\"}} {{not .one}}", "true false"},
      {"else if", "{{if eq .lang \"en\"}}en{{else if eq .lang \"pt\"}}pt{{else}}?{{end}}", "pt"},
      {"nested if", "{{if .name}}<{{if .empty}}e{{else}}{{if .one}}1{{end}}{{end}}>{{end}}", "<1>"},
      {"range with index and row",
       "{{range $key, $row := .printers}}{{$key}}={{$row.Name}}@{{$row.Host}};{{end}}",
       "0=Zebra@local;1=Epson &amp; Co@;"},
      {"range texts escaped", "{{range $ip := .ips}}[{{$ip}}]{{end}}", "[10.0.0.1][&lt;10.0.0.2&gt;]"},
      {"range with dot", "{{range .ips}}({{.}}){{end}}{{range .printers}}{{.Name}},{{end}}",
       "(10.0.0.1)(&lt;10.0.0.2&gt;)Zebra,Epson &amp; Co,"},
      {"range variables keep the page data", "{{range $ip := .ips}}{{.name}}{{$.lang}}{{end}}", "AnaptAnapt"},
      {"range over missing key", "a{{range $r := .nothing}}x{{end}}b", "ab"},
      {"range else", "{{range .no_ips}}x{{else}}none{{end}}", "none"},
      {"range over function result", "{{range $p := printers}}{{$p}}{{end}}", "ab"},
      {"nested range and if",
       "{{range $i, $row := .printers}}{{if eq $row.Name \"Zebra\"}}{{range $ip := .ips}}{{$i}}{{$ip}} {{end}}"
       "{{else}}{{$row.Name}}{{end}};{{end}}",
       "010.0.0.1 0&lt;10.0.0.2&gt; ;Epson &amp; Co;"},
      {"row entry in condition", "{{range $r := .printers}}{{if $r.RemoteHost}}remote{{end}}{{end}}", "remote"},
      {"len", "{{len .ips}} {{len .printers}} {{len .no_ips}} {{len .no_printers}} {{len .nothing}} {{len .utf8}}",
       "2 2 0 0 0 6"},
      {"len in comment", "<!-- {{len .no_printers}} printers -->", "<!-- 0 printers -->"},
      {"len compared", "{{if eq (len .no_ips) 0}}empty{{end}}", "empty"},
      {"comment", "a{{/* not shown {{ }} */}}b{{ /* either */ }}c", "abc"},
      {"trim markers", "a  \n {{- .one -}} \n  b", "a1b"},
      {"minus number is no trim marker", "{{-3}}", "-3"},
      {"action over lines", "{{if\n  eq .lang\n  \"pt\"}}pt{{end}}", "pt"},
  };
  // The function map is needed at parse time, because an unknown function name is a parse error,
  // not an execution error.
  const TemplateFunctions funcs = TestFunctions();
  const TemplateData data = TestData();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    // A null pointer means the parse failed, and the reason is written into error.
    auto tpl = ParseTemplate(c.tpl, funcs, error);
    // ASSERT ends the whole test at the first template that fails to parse, so the later rows do
    // not run.
    ASSERT_TRUE(tpl) << error;
    std::string out;
    // out starts empty here, so the expected text is the whole output.
    EXPECT_TRUE(ExecuteTemplate(*tpl, data, out));
    EXPECT_EQ(out, c.want);
  }
}

TEST(Template, ParseErrors) {
  const Case cases[] = {
      {"unclosed action", "a\n{{.name", "template: 2: unclosed action"},
      {"unclosed quote", "{{translate \"Home}}", "template: 1: unterminated quoted string"},
      {"unclosed comment", "{{/* x }}", "template: 1: unclosed comment"},
      {"end without opener", "a\nb\n{{end}}", "template: 3: unexpected {{end}}"},
      {"else without opener", "{{else}}", "template: 1: unexpected {{else}}"},
      {"if without end", "x\n{{if .a}}\nyes", "template: 2: {{if}} has no {{end}}"},
      {"range without end", "{{range .ips}}{{if .a}}{{end}}", "template: 1: {{range}} has no {{end}}"},
      {"else without end", "{{if .a}}{{else}}", "template: 1: {{if}} has no {{end}}"},
      {"two elses", "{{if .a}}{{else}}{{else}}{{end}}", "template: 1: unexpected {{else}} after {{else}}"},
      {"unknown function", "{{nosuch \"x\"}}", "template: 1: function \"nosuch\" not defined"},
      {"unknown function as argument", "{{translate nosuch}}", "template: 1: function \"nosuch\" not defined"},
      {"unsupported keyword", "{{with .a}}x{{end}}", "template: 1: {{with}} is not supported"},
      {"empty action", "{{ }}", "template: 1: missing value for command"},
      {"if without condition", "{{if}}x{{end}}", "template: 1: missing value for {{if}}"},
      {"two operands", "{{.a .b}}", "template: 1: unexpected .b after value"},
      {"eq with one value", "{{if eq .a}}x{{end}}", "template: 1: wrong number of values for eq"},
      {"len without value", "{{len}}", "template: 1: wrong number of values for len"},
      {"undefined variable", "{{$x}}", "template: 1: undefined variable \"$x\""},
      {"variable out of its range",
       "{{range $r := .printers}}{{end}}{{$r.Name}}", "template: 1: undefined variable \"$r\""},
      {"end with argument", "{{if .a}}{{end .a}}", "template: 1: unexpected .a in {{end}}"},
      {"bad character", "{{.a | .b}}", "template: 1: unexpected \"|\" in action"},
      {"unknown escape", R"({{translate "a\q"}})", "template: 1: unknown escape \\q in quoted text"},
      {"unclosed parenthesis", "{{translate (url_for \"x\"}}", "template: 1: unclosed left parenthesis"},
      {"chained field", "{{.a.b}}", "template: 1: chained fields after .a are not supported"},
  };
  const TemplateFunctions funcs = TestFunctions();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting with "stale" proves that ParseTemplate overwrites error rather than leaving an old
    // value in place.
    std::string error = "stale";
    EXPECT_EQ(ParseTemplate(c.tpl, funcs, error), nullptr);
    EXPECT_EQ(error, c.want);
  }
}

// Execution fails by returning false, and out keeps everything written before the failing action.
// For example, "a<!-- {{len .this}} -->b" leaves "a<!-- ". Range works only over lists and tables,
// and len refuses a context. In the text-element case the literal "<" of the first pass is written
// before .Name fails.
TEST(Template, ExecutionFailuresKeepEarlierOutput) {
  const Case cases[] = {
      {"range over a text", "a{{range .name}}x{{end}}b", "a"},
      {"range over a context", "a{{range .this}}x{{end}}b", "a"},
      {"function that throws", "a{{boom}}b", "a"},
      {"len of a context", "a<!-- {{len .this}} -->b", "a<!-- "},
      {"writing a list", "a{{.ips}}b", "a"},
      {"writing a context", "a{{.this}}b", "a"},
      {"eq on a list", "a{{if eq .ips \"x\"}}x{{end}}b", "a"},
      {"field of a text element", "{{range .ips}}<{{.Name}}>{{end}}", "<"},
      {"failure inside nested range", "{{range $r := .printers}}{{$r.Name}}{{boom}}{{end}}", "Zebra"},
  };
  const TemplateFunctions funcs = TestFunctions();
  const TemplateData data = TestData();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    auto tpl = ParseTemplate(c.tpl, funcs, error);
    ASSERT_TRUE(tpl) << error;
    std::string out;
    // Every template here parses, so these failures show up only while running.
    EXPECT_FALSE(ExecuteTemplate(*tpl, data, out));
    EXPECT_EQ(out, c.want);
  }
}

// A parsed template is kept and run for many pages with different data.
TEST(Template, ParsedOnceRunManyTimes) {
  // The function map is a temporary that is destroyed at the end of this statement, while tpl is
  // run later in the loop.
  std::string error;
  auto tpl = ParseTemplate("{{if eq .request_success \"1\"}}saved {{end}}{{len .list}}", TestFunctions(), error);
  ASSERT_TRUE(tpl) << error;
  // The first run has both keys and gives "saved 1". The second has no data: the missing
  // request_success is not equal to "1", and len of a missing key is 0.
  const struct {
    TemplateData data;
    const char* want;
  } runs[] = {
      {{{"request_success", TemplateValue::Text("1")}, {"list", TemplateValue::List({"x"})}}, "saved 1"},
      {{}, "0"},
  };
  for (const auto& run : runs) {
    // Prefilling out shows that ExecuteTemplate appends to it instead of replacing its contents.
    std::string out = "before:";
    EXPECT_TRUE(ExecuteTemplate(*tpl, run.data, out));
    EXPECT_EQ(out, std::string("before:") + run.want);
  }
}

// Empty text, empty raw text, an empty list and an empty table are false. "0" is true, so text is
// not read as a number. A list holding one empty string and a table with one empty row are true,
// and so is a context reference.
TEST(Template, ValueTruthiness) {
  const struct {
    TemplateValue value;
    bool want;
  } cases[] = {
      {TemplateValue::Text(""), false},      {TemplateValue::Text("0"), true},
      {TemplateValue::Raw(""), false},       {TemplateValue::List({}), false},
      {TemplateValue::List({""}), true},     {TemplateValue::Table({}), false},
      {TemplateValue::Table({{}}), true},    {TemplateValue::Ref(&TestContext()), true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.Truthy(), c.want) << c.value.text;
  // Text builds untrusted values and Raw builds trusted ones; this flag decides whether output is
  // escaped.
  EXPECT_FALSE(TemplateValue::Text("x").trusted);
  EXPECT_TRUE(TemplateValue::Raw("x").trusted);
}

}  // namespace
}  // namespace vexilo
