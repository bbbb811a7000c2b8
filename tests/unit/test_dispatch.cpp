// The pieces of request dispatch that are plain functions: the title-case rule, query and
// form decoding, path cleaning, and how SetRequest fills a context from a request.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bxrequest.h"
#include "bxserver.h"

namespace vexilo {
namespace {

// Every letter is lower-cased, then capitalised at the start or right after a separator. Digits
// belong to the word, so "1abc" keeps a small "a". ".", "-", the ASCII space and the two
// multi-byte spaces each start a new word.
TEST(TitleCase, LowerCaseThenACapitalAfterEachSeparator) {
  const struct {
    std::string segment;
    std::string title;
  } cases[] = {
      {"list", "List"},
      {"LIST", "List"},
      {"lIsT", "List"},
      {"detectremotehosts", "Detectremotehosts"},
      {"page.js", "Page.Js"},
      {"vexilo_local.js", "Vexilo_local.Js"},  // "_" is part of a word
      {"a-b-c", "A-B-C"},
      {"a b", "A B"},
      {"a%20b", "A%20b"},
      {"x1y", "X1y"},
      {"1abc", "1abc"},
      {"-x", "-X"},
      {"", ""},
      {"a\xc2\xa0" "b", "A\xc2\xa0" "B"},          // NO-BREAK SPACE separates
      {"a\xe3\x80\x80" "b", "A\xe3\x80\x80" "B"},  // IDEOGRAPHIC SPACE too
  };
  for (const auto& c : cases) EXPECT_EQ(TitleCase(c.segment), c.title) << c.segment;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Each pair is split at its first "=" and both halves are decoded from "+" and percent escapes; a
// raw byte such as %e9 stays one byte. Values of a repeated name are joined in order, and an empty
// one adds nothing. A pair with a bad escape or a ";" is dropped whole, and empty pairs from stray
// "&" are skipped.
TEST(ParseQuery, DecodesPairsAndJoinsTheValuesOfOneName) {
  const struct {
    std::string text;
    Pairs pairs;
  } cases[] = {
      {"", {}},
      {"a=1", {{"a", "1"}}},
      {"a=1&a=2", {{"a", "12"}}},
      {"a=1&b=2&a=3", {{"a", "13"}, {"b", "2"}}},
      {"a=1&a=", {{"a", "1"}}},
      {"x=a+b%21", {{"x", "a b!"}}},
      {"%41=%42", {{"A", "B"}}},
      {"a=%2B+%26", {{"a", "+ &"}}},
      {"a=%e9", {{"a", "\xe9"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"flag", {{"flag", ""}}},
      {"=v", {{"", "v"}}},
      {"&&a=1&", {{"a", "1"}}},
      // Pairs that don't decode are skipped, the others kept.
      {"%zz=1&ok=2", {{"ok", "2"}}},
      {"a=%4&b=1", {{"b", "1"}}},
      {"a=%", {}},
      {"a=1;b=2&c=3", {{"c", "3"}}},
      {"a;=1", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseQuery(c.text), c.pairs) << c.text;
}

// Returns "" when the path is already clean, else the cleaned path. Repeated slashes merge, "."
// and ".." segments resolve, ".." above the root stops at "/", and a trailing slash in the input
// is kept. Names that merely start with dots are ordinary segments.
TEST(CleanPathRedirect, EmptyForCleanPathsElseTheCleanPath) {
  const struct {
    std::string path;
    std::string redirect;
  } cases[] = {
      {"/", ""},
      {"/print/list", ""},
      {"/print/list/", ""},
      {"/a/...", ""},
      {"/a/.b", ""},
      {"//print/list", "/print/list"},
      {"/print//list", "/print/list"},
      {"/print/../print/list", "/print/list"},
      {"/./print", "/print"},
      {"/print/.", "/print"},
      {"/print/./", "/print/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/..", "/"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"///", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPathRedirect(c.path), c.redirect) << c.path;
}

// The Content-Type header is added only when a type is given, so the "no content type" case sends
// no header at all.
Request MakeRequest(const std::string& method, const std::string& target, const std::string& content_type = "",
                    const std::string& body = "") {
  Request request;
  request.method = method;
  request.target = target;
  if (!content_type.empty()) request.headers.emplace_back("Content-Type", content_type);
  request.body = body;
  return request;
}

// What the configuration copy brings along before SetRequest runs.
Context FreshContext() {
  Context context;
  // These are only the keys the tests rely on: default_module as the module for "/", and title to
  // check that query fields never overwrite configuration.
  context.Values = {{"default_module", "Default"}, {"title", "Vexilo Brivaxo"}, {"template", "default"}};
  return context;
}

// uri keeps the whole target. uri_noqs drops the leading "/", everything from the first "?" and a
// trailing slash. Module and action are the first two segments with their case and percent escapes
// untouched, falling back to default_module and "index". Later segments are ignored.
TEST(SetRequest, PerRequestKeys) {
  const struct {
    std::string target;
    std::string uri_noqs;
    std::string module;
    std::string action;
  } cases[] = {
      {"/", "", "Default", "index"},
      {"/print/list?x=1", "print/list", "print", "list"},
      {"/Print/LIST/extra/", "Print/LIST/extra", "Print", "LIST"},
      {"/print/", "print", "print", "index"},
      {"/static/vexilo.js?x=1", "static/vexilo.js", "static", "vexilo.js"},
      {"/?a=b/c", "", "Default", "index"},
      {"/a?b/", "a", "a", "index"},
      {"/a%20b/c%2Fd", "a%20b/c%2Fd", "a%20b", "c%2Fd"},  // still percent-encoded
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Context context = FreshContext();
    context.SetRequest(MakeRequest("GET", c.target));
    EXPECT_EQ(context.Values["uri"], c.target);
    EXPECT_EQ(context.Values["uri_noqs"], c.uri_noqs);
    EXPECT_EQ(context.Values["module"], c.module);
    EXPECT_EQ(context.Values["action"], c.action);
    EXPECT_EQ(context.Values["user_agent"], "");
  }
  Context context = FreshContext();
  Request request = MakeRequest("GET", "/");
  // Header names match without regard to case, and the first matching header wins.
  request.headers = {{"user-agent", "first"}, {"User-Agent", "second"}};
  context.SetRequest(request);
  EXPECT_EQ(context.Values["user_agent"], "first");
}

// RequestValues holds the body fields, each name replaced by a query field of the same name. Only
// body fields reach Values, where they can override configuration keys. A body is read only for
// POST, PUT and PATCH with the urlencoded type, which is matched ignoring case and parameters.
TEST(SetRequest, FormBodyAndQueryMerging) {
  constexpr const char* kForm = "application/x-www-form-urlencoded";
  const struct {
    std::string name;
    std::string method;
    std::string target;
    std::string content_type;
    std::string body;
    Values request_values;  // all of RequestValues
    Values values;          // entries of Values that must be there ("" for absent)
  } cases[] = {
      {"query only", "GET", "/x?a=1&a=2", "", "", {{"a", "12"}}, {{"a", ""}}},
      {"query replaces body in RequestValues only", "POST", "/x?b=2", kForm, "b=1", {{"b", "2"}}, {{"b", "1"}}},
      {"body fields joined", "POST", "/x", kForm, "c=1&c=2&d=", {{"c", "12"}, {"d", ""}}, {{"c", "12"}}},
      {"body replaces a configuration key", "POST", "/x", kForm, "title=Mine", {{"title", "Mine"}},
       {{"title", "Mine"}}},
      {"query never reaches Values", "GET", "/x?title=Mine", "", "", {{"title", "Mine"}},
       {{"title", "Vexilo Brivaxo"}}},
      {"type with parameters", "POST", "/x", "Application/X-WWW-Form-Urlencoded; charset=UTF-8", "e=1",
       {{"e", "1"}}, {{"e", "1"}}},
      {"PUT", "PUT", "/x", kForm, "e=1", {{"e", "1"}}, {{"e", "1"}}},
      {"PATCH", "PATCH", "/x", kForm, "e=1", {{"e", "1"}}, {{"e", "1"}}},
      {"GET body ignored", "GET", "/x", kForm, "e=1", {}, {{"e", ""}}},
      {"DELETE body ignored", "DELETE", "/x", kForm, "e=1", {}, {{"e", ""}}},
      {"multipart gives no fields", "POST", "/x?q=1", "multipart/form-data; boundary=XX",
       "--XX\r\nContent-Disposition: form-data; name=\"e\"\r\n\r\n1\r\n--XX--\r\n", {{"q", "1"}}, {{"e", ""}}},
      {"plain text gives no fields", "POST", "/x", "text/plain", "e=1", {}, {{"e", ""}}},
      {"no content type", "POST", "/x", "", "e=1", {}, {{"e", ""}}},
      {"bad pairs skipped", "POST", "/x?%zz=1&q=2", kForm, "e=%&f=1;&g=3", {{"g", "3"}, {"q", "2"}},
       {{"g", "3"}, {"e", ""}, {"f", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Context context = FreshContext();
    context.SetRequest(MakeRequest(c.method, c.target, c.content_type, c.body));
    EXPECT_EQ(context.RequestValues, c.request_values);
    // A "" expectation accepts either a missing key or an empty value.
    for (const auto& [key, value] : c.values) {
      const auto found = context.Values.find(key);
      EXPECT_EQ(found == context.Values.end() ? "" : found->second, value) << key;
    }
  }
}

TEST(SetRequest, BodyOverTheLimitGivesNoFields) {
  Context context = FreshContext();
  Request request = MakeRequest("POST", "/x?q=1", "application/x-www-form-urlencoded", "");
  // With body_too_large set, the form type yields no body fields and only the query field remains.
  request.body_too_large = true;
  context.SetRequest(request);
  EXPECT_EQ(context.RequestValues, (Values{{"q", "1"}}));
}

TEST(Context, RequestValueHelpers) {
  Context context = FreshContext();
  context.SetRequest(MakeRequest("PoSt", "/x?empty=&full=1"));
  // GetRequestMethod lower-cases the method. HasRequestValue is true for a name that is present
  // with an empty value.
  EXPECT_EQ(context.GetRequestMethod(), "post");
  EXPECT_TRUE(context.HasRequestValue("empty"));
  EXPECT_TRUE(context.HasRequestValue("full"));
  EXPECT_FALSE(context.HasRequestValue("never"));
}

TEST(Context, AllowCrossOriginReplacesEarlierValues) {
  Context context = FreshContext();
  context.ResponseWriter.SetHeader("access-control-allow-origin", "http://one.example");
  // The header set in lower case is replaced, not duplicated, by the mixed-case name. Two calls
  // still leave exactly three headers.
  context.AllowCrossOrigin();
  context.AllowCrossOrigin();
  EXPECT_EQ(context.ResponseWriter.GetHeader("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(context.ResponseWriter.GetHeader("Access-Control-Allow-Methods"), "OPTIONS, GET, POST");
  EXPECT_EQ(context.ResponseWriter.GetHeader("Access-Control-Allow-Headers"),
            "Content-Type, Depth, User-Agent, X-File-Size, X-Requested-With, If-Modified-Since, X-File-Name, "
            "Cache-Control");
  EXPECT_EQ(context.ResponseWriter.headers.size(), 3u);
}

}  // namespace
}  // namespace vexilo
