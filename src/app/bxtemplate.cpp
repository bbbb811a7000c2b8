// The page template engine. A template is parsed once into a small node tree (the
// caller caches it) and executed for every page, so execution never looks at the
// source text again. Syntax follows the double-brace style:
//
//   {{.key}}  {{ .key }}  {{translate "Home"}}  {{get_config .this "title"}}
//   {{if COND}} ... {{else if COND}} ... {{else}} ... {{end}}
//   {{range $i, $row := .list}} ... {{else}} ... {{end}}   ($row.Name reads a row entry)
//   {{range .list}} {{.}} {{.Name}} {{end}}                (dot becomes the element)
//   {{len .list}}  {{eq A B}}  {{ne A B}}  {{not A}}  {{and A B}}  {{or A B}}
//   {{/* comment */}}  {{- trims blanks before}}  {{trims blanks after -}}
//
// A range that declares variables leaves the dot on the page data, so `.key` keeps
// reading the page data inside it; `$.key` reads the page data anywhere.
#include "bxtemplate.h"

#include <cctype>
#include <optional>
#include <utility>

#include "bxtext.h"

namespace vexilo {

// Builds a value holding s, with kind and the trusted flag left at their declared defaults.
TemplateValue TemplateValue::Text(std::string s) {
  TemplateValue v;
  v.text = std::move(s);
  return v;
}

// Like Text, but sets the trusted flag, so Executor::Put appends the text without passing it
// through HtmlEscape.
TemplateValue TemplateValue::Raw(std::string s) {
  TemplateValue v;
  v.text = std::move(s);
  v.trusted = true;
  return v;
}

// A TextList; a range walks it element by element, and each element is written with HTML escaping.
TemplateValue TemplateValue::List(std::vector<std::string> l) {
  TemplateValue v;
  v.kind = Kind::TextList;
  v.list = std::move(l);
  return v;
}

// A Rows table; a range binds each ArrayRow in turn, so `.Name` or `$row.Name` reads an entry of
// the current row.
TemplateValue TemplateValue::Table(Array r) {
  TemplateValue v;
  v.kind = Kind::Rows;
  v.rows = std::move(r);
  return v;
}

// Stores only the pointer, so the Context it points to is not owned by the value.
TemplateValue TemplateValue::Ref(const Context* c) {
  TemplateValue v;
  v.kind = Kind::ContextRef;
  v.context = c;
  return v;
}

// Texts, lists and tables count as true when non-empty, and a context reference always counts as
// true. This is what {{if}}, not, and and or test for a value taken from the page data.
bool TemplateValue::Truthy() const {
  switch (kind) {
    case Kind::Text: return !text.empty();
    case Kind::TextList: return !list.empty();
    case Kind::Rows: return !rows.empty();
    case Kind::ContextRef: return true;
  }
  return false;
}

namespace {

// One node of an action expression. op decides which members matter: Literal and Field use text,
// Variable uses slot, text and has_field, Call uses fn and args, and the built-in operators use
// only args.
struct Expr {
  enum class Op { Literal, Field, Variable, Call, Eq, Ne, Not, Len, And, Or };
  Op op = Op::Literal;
  std::string text;        // literal text, or the field name (empty: the dot itself)
  int slot = -1;           // variable slot; -1 is `$`, the page data
  bool has_field = false;  // $row.Name
  // Copied from the function table at parse time, so execution never looks a function up by name.
  TemplateFunction fn;
  std::vector<Expr> args;
};

// Text nodes emit text and Write nodes evaluate expr and write it. If nodes run body or alt by the
// truthiness of expr, and Range nodes iterate expr. For an {{else if}} chain, alt holds a single
// nested If node.
struct Node {
  enum class Kind { Text, Write, If, Range };
  Kind kind = Kind::Text;
  std::string text;
  Expr expr;
  std::vector<Node> body;
  std::vector<Node> alt;  // else branch
  // Indexes into the executor's slot vector for `$i` and `$row`, or -1 when not declared. A range
  // with one variable sets only elem_slot.
  int key_slot = -1;
  int elem_slot = -1;
  bool declares = false;  // range with variables: the dot stays on the page data
};

}  // namespace

// slot_count is the number of range variables declared anywhere in the template. Each gets its own
// slot, and the executor sizes its slot vector from this count.
struct ParsedTemplate {
  std::vector<Node> nodes;
  int slot_count = 0;
};

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// The cast to unsigned char keeps bytes above 127 from reaching isalpha as negative values, which
// is undefined behaviour.
bool IsIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Source split into literal text and the insides of the actions.
struct Item {
  bool action = false;
  std::string text;
  // The line where this text or action begins, restored into line_ so that error messages point at
  // it.
  int line = 1;
};

// For Var tokens, text is the variable name (empty for a bare `$`) and field is the name after the
// dot, when has_field is set.
struct Token {
  enum class Type { String, Number, Field, Var, Ident, Declare, Comma, LParen, RParen };
  Type type = Type::Ident;
  std::string text;  // string value, number, field name, variable or identifier name
  std::string field;
  bool has_field = false;
};

// Renders a token for error messages; quoted strings show as "quoted text" rather than their
// content.
std::string Describe(const Token& t) {
  switch (t.type) {
    case Token::Type::String: return "quoted text";
    case Token::Type::Number: return t.text;
    case Token::Type::Field: return "." + t.text;
    case Token::Type::Var: return "$" + t.text + (t.has_field ? "." + t.field : "");
    case Token::Type::Ident: return t.text;
    case Token::Type::Declare: return ":=";
    case Token::Type::Comma: return ",";
    case Token::Type::LParen: return "(";
    case Token::Type::RParen: return ")";
  }
  return "?";
}

// Works in two phases. Split cuts the whole source into items, then ParseList consumes them
// recursively, tokenizing each action as it reaches it. line_ tracks the current line for
// messages, and vars_ is the stack of range variables in scope.
class Parser {
 public:
  Parser(const std::string& src, const TemplateFunctions& funcs) : src_(src), funcs_(funcs) {}

  // On failure this returns null and error holds "template: LINE: message". A top-level {{end}} or
  // {{else}} makes ParseList stop early, which is reported after it returns.
  std::shared_ptr<ParsedTemplate> Parse(std::string& error) {
    auto tpl = std::make_shared<ParsedTemplate>();
    Stop stop;
    if (!Split() || !ParseList(tpl->nodes, stop)) {
      error = error_;
      return nullptr;
    }
    if (stop.kind != Stop::Kind::Eof) {
      error = Message(stop.kind == Stop::Kind::End ? "unexpected {{end}}" : "unexpected {{else}}");
      return nullptr;
    }
    tpl->slot_count = slot_count_;
    return tpl;
  }

 private:
  // Why ParseList returned. For ElseIf, cond holds the tokens after "else if" so that ParseIf can
  // parse them as the next condition.
  struct Stop {
    enum class Kind { Eof, End, Else, ElseIf };
    Kind kind = Kind::Eof;
    std::vector<Token> cond;  // condition of {{else if}}
  };

  // The prefix uses the current line_, so line_ must be set before calling Fail.
  std::string Message(const std::string& text) const { return "template: " + std::to_string(line_) + ": " + text; }
  // Returns false so that callers can write `return Fail(...)`.
  bool Fail(const std::string& text) {
    error_ = Message(text);
    return false;
  }

  // --- splitting the source into text and actions ---

  bool Split() {
    // pos marks the start of source not yet consumed.
    size_t pos = 0;
    bool trim_next = false;
    // The `<=` bound lets the text after the last action be emitted: find then returns npos, and
    // the rest of the source becomes the final text item.
    while (pos <= src_.size()) {
      size_t open = src_.find("{{", pos);
      std::string text = src_.substr(pos, open == std::string::npos ? std::string::npos : open - pos);
      // The previous action ended in " -}}", so leading blanks of this text are dropped, possibly
      // all of it.
      if (trim_next) {
        size_t kept = text.find_first_not_of(" \t\r\n");
        text.erase(0, kept == std::string::npos ? text.size() : kept);
      }
      // p is the first character inside the action, just after "{{".
      size_t p = open + 2;
      // A blank must follow the dash, so "{{-3}}" is read as the number -3 and not as a trim
      // marker.
      bool trim_before = open != std::string::npos && p + 1 < src_.size() && src_[p] == '-' && IsBlank(src_[p + 1]);
      if (trim_before) {
        while (!text.empty() && IsBlank(text.back())) text.pop_back();
        // Skips the dash and the blank after it.
        p += 2;
      }
      // Empty text pieces produce no item.
      if (!text.empty()) items_.push_back({false, text, line_});
      // Counting only up to the "{{" gives the action item the line on which the action opens.
      line_ += CountLines(pos, open == std::string::npos ? src_.size() : open);
      if (open == std::string::npos) break;
      size_t inner_end = 0, close = 0;
      bool comment = false;
      if (!FindClose(p, inner_end, close, comment)) return false;
      // Mirrors the opening rule: " -}}" needs a blank before the dash. For "{{.x -}}", inner_end
      // sits at "}}", the character before it is '-', and the one before that is ' '.
      trim_next = inner_end >= p + 2 && src_[inner_end - 1] == '-' && IsBlank(src_[inner_end - 2]);
      // Drops the dash from the action text; the blank before it stays, and Tokenize skips it.
      if (trim_next) --inner_end;
      // Comments produce no item, but they still count lines and can still trim the text around
      // them.
      if (!comment) items_.push_back({true, src_.substr(p, inner_end - p), line_});
      // Counts the newlines inside the action itself, from "{{" through "}}".
      line_ += CountLines(open, close + 2);
      pos = close + 2;
    }
    return true;
  }

  // Counts the newlines in [from, to).
  int CountLines(size_t from, size_t to) const {
    int n = 0;
    for (size_t i = from; i < to; ++i) n += src_[i] == '\n';
    return n;
  }

  // Finds the "}}" that ends the action starting at p, stepping over quoted texts and comments.
  bool FindClose(size_t p, size_t& inner_end, size_t& close, bool& comment) {
    size_t q = p;
    while (q < src_.size() && IsBlank(src_[q])) ++q;
    comment = src_.compare(q, 2, "/*") == 0;
    if (comment) {
      size_t end = src_.find("*/", q + 2);
      if (end == std::string::npos) return Fail("unclosed comment");
      q = end + 2;
      while (q < src_.size() && IsBlank(src_[q])) ++q;
      if (src_.compare(q, 1, "-") == 0) ++q;
      if (src_.compare(q, 2, "}}") != 0) return Fail("comment ends before closing delimiter");
      inner_end = close = q;
      return true;
    }
    // Scans for "}}" while skipping quoted strings, so a "}}" inside quotes does not end the
    // action.
    for (q = p; q < src_.size(); ++q) {
      char c = src_[q];
      if (c == '"' || c == '`') {
        for (++q; q < src_.size() && src_[q] != c; ++q) {
          // Double-quoted strings may not span lines; backtick strings may.
          if (c == '"' && src_[q] == '\n') return Fail("unterminated quoted string");
          // Skips the escaped character, so \" does not end the string.
          if (c == '"' && src_[q] == '\\') ++q;
        }
        if (q >= src_.size()) return Fail("unterminated quoted string");
      } else if (src_.compare(q, 2, "}}") == 0) {
        inner_end = close = q;
        return true;
      }
    }
    return Fail("unclosed action");
  }

  // --- tokens of one action ---

  bool Tokenize(const std::string& s, std::vector<Token>& out) {
    size_t i = 0;
    // Returns the index just past the run of identifier characters that starts at from.
    auto ident = [&](size_t from) {
      size_t j = from;
      while (j < s.size() && IsIdentChar(s[j])) ++j;
      return j;
    };
    while (i < s.size()) {
      char c = s[i];
      Token t;
      if (IsBlank(c)) {
        ++i;
        continue;
      } else if (c == '"') {
        t.type = Token::Type::String;
        for (++i; s[i] != '"'; ++i) {  // Split already checked the closing quote
          if (s[i] != '\\') {
            t.text += s[i];
            continue;
          }
          char e = s[++i];
          if (e == '"' || e == '\\') t.text += e;
          else if (e == 'n') t.text += '\n';
          else if (e == 't') t.text += '\t';
          else if (e == 'r') t.text += '\r';
          else return Fail(std::string("unknown escape \\") + e + " in quoted text");
        }
        // Steps past the closing quote.
        ++i;
      } else if (c == '`') {
        // Backtick strings are raw: their content is taken with no escape processing.
        t.type = Token::Type::String;
        size_t end = s.find('`', i + 1);
        t.text = s.substr(i + 1, end - i - 1);
        i = end + 1;
      } else if (c == '.') {
        t.type = Token::Type::Field;
        size_t j = ident(i + 1);
        // A lone dot means the dot itself only when followed by a blank, ')' or the end. Anything
        // else that cannot start a name, such as ".(", fails.
        if (j == i + 1 && j < s.size() && !IsBlank(s[j]) && s[j] != ')') return Fail("bad field name in action");
        t.text = s.substr(i + 1, j - i - 1);
        i = j;
      } else if (c == '$') {
        t.type = Token::Type::Var;
        size_t j = ident(i + 1);
        t.text = s.substr(i + 1, j - i - 1);
        if (j < s.size() && s[j] == '.') {
          size_t k = ident(j + 1);
          // "$x." with no name after the dot fails.
          if (k == j + 1) return Fail("bad field name after $" + t.text);
          t.has_field = true;
          t.field = s.substr(j + 1, k - j - 1);
          j = k;
        }
        i = j;
      } else if (std::isdigit(static_cast<unsigned char>(c)) ||
                 (c == '-' && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
        // Only digits are taken, kept as text. Literals compare as text, so `eq 01 1` is false.
        t.type = Token::Type::Number;
        size_t j = i + 1;
        while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
        t.text = s.substr(i, j - i);
        i = j;
      } else if (IsIdentStart(c)) {
        t.type = Token::Type::Ident;
        size_t j = ident(i);
        t.text = s.substr(i, j - i);
        i = j;
      } else if (s.compare(i, 2, ":=") == 0) {
        t.type = Token::Type::Declare;
        i += 2;
      } else if (c == ',' || c == '(' || c == ')') {
        t.type = c == ',' ? Token::Type::Comma : c == '(' ? Token::Type::LParen : Token::Type::RParen;
        ++i;
      } else {
        return Fail(std::string("unexpected \"") + c + "\" in action");
      }
      // Rejects chains such as ".a.b" or "$row.Name.X": a dot directly after a field or variable
      // token.
      if ((t.type == Token::Type::Field || t.type == Token::Type::Var) && i < s.size() && s[i] == '.') {
        return Fail("chained fields after " + Describe(t) + " are not supported");
      }
      out.push_back(std::move(t));
    }
    return true;
  }

  // --- expressions ---

  using Tokens = std::vector<Token>;

  // A command: a function or operator with its arguments, or a single operand.
  bool ParseCommand(const Tokens& toks, size_t& i, Expr& out) {
    // Fails on an empty command or one that starts with ')'.
    if (i >= toks.size() || toks[i].type == Token::Type::RParen) return Fail("missing value");
    // A command that does not start with an identifier is a single operand, and anything after it
    // other than ')' fails. For example, "{{.a .b}}" fails.
    if (toks[i].type != Token::Type::Ident) {
      if (!ParseOperand(toks, i, out)) return false;
      if (i < toks.size() && toks[i].type != Token::Type::RParen) return Fail("unexpected " + Describe(toks[i]) + " after value");
      return true;
    }
    // The identifier names the function, and its arguments are operands up to ')' or the end.
    // Nested calls therefore need parentheses: in "{{not eq .a .b}}", eq is parsed as an operand
    // with no arguments and fails the arity check.
    if (!ResolveFunction(toks[i++].text, out)) return false;
    while (i < toks.size() && toks[i].type != Token::Type::RParen) {
      Expr arg;
      if (!ParseOperand(toks, i, arg)) return false;
      out.args.push_back(std::move(arg));
    }
    return CheckArity(out);
  }

  bool ParseOperand(const Tokens& toks, size_t& i, Expr& out) {
    // Consumes exactly one token, plus the whole group when it is '('.
    const Token& t = toks[i++];
    switch (t.type) {
      case Token::Type::String:
      case Token::Type::Number:
        out.op = Expr::Op::Literal;
        out.text = t.text;
        return true;
      case Token::Type::Field:
        out.op = Expr::Op::Field;
        out.text = t.text;
        return true;
      case Token::Type::Var:
        out.op = Expr::Op::Variable;
        out.has_field = t.has_field;
        out.text = t.field;
        // A bare `$` keeps slot -1, meaning the page data. A named variable is bound to its
        // innermost slot now, at parse time.
        return t.text.empty() || LookupVar(t.text, out.slot);
      case Token::Type::Ident:  // a function without arguments
        // A function named as an operand gets no arguments, so every built-in except and/or fails
        // its arity check here.
        return ResolveFunction(t.text, out) && CheckArity(out);
      case Token::Type::LParen:
        // ParseCommand stops at ')' or at the end; reaching the end means the ')' is missing.
        if (!ParseCommand(toks, i, out)) return false;
        if (i >= toks.size()) return Fail("unclosed left parenthesis");
        // Steps past the ')'.
        ++i;
        return true;
      default:
        return Fail("unexpected " + Describe(t) + " in operand");
    }
  }

  bool ResolveFunction(const std::string& name, Expr& out) {
    // Built-ins are checked first, so they win over functions of the same name in funcs_.
    static const std::pair<const char*, Expr::Op> kBuiltins[] = {
        {"eq", Expr::Op::Eq}, {"ne", Expr::Op::Ne}, {"not", Expr::Op::Not},
        {"len", Expr::Op::Len}, {"and", Expr::Op::And}, {"or", Expr::Op::Or}};
    for (const auto& [builtin, op] : kBuiltins) {
      if (name == builtin) {
        out.op = op;
        out.text = name;
        return true;
      }
    }
    auto f = funcs_.find(name);
    if (f == funcs_.end()) {
      // Keywords of the syntax that are not implemented get their own message instead of "not
      // defined".
      if (IsUnsupportedKeyword(name)) return Fail("{{" + name + "}} is not supported");
      return Fail("function \"" + name + "\" not defined");
    }
    out.op = Expr::Op::Call;
    out.text = name;
    out.fn = f->second;
    return true;
  }

  static bool IsUnsupportedKeyword(const std::string& name) {
    return name == "with" || name == "define" || name == "template" || name == "block" || name == "break" ||
           name == "continue" || name == "nil";
  }

  // eq needs two or more values (the first is compared with each of the rest), ne exactly two, not
  // and len one, and and or at least one. Call functions are not checked; their argument count is
  // left to the function.
  bool CheckArity(const Expr& e) {
    size_t n = e.args.size();
    bool ok = true;
    switch (e.op) {
      case Expr::Op::Eq: ok = n >= 2; break;
      case Expr::Op::Ne: ok = n == 2; break;
      case Expr::Op::Not:
      case Expr::Op::Len: ok = n == 1; break;
      case Expr::Op::And:
      case Expr::Op::Or: ok = n >= 1; break;
      default: break;
    }
    // `ok ||` makes this return true without setting an error when the count fits.
    return ok || Fail("wrong number of values for " + e.text);
  }

  // A whole action body as one expression.
  bool ParsePipeline(const Tokens& toks, size_t i, Expr& out, const char* where) {
    // i is taken by value. The whole action must be one command, so leftovers fail: in "{{.a)}}",
    // ParseCommand stops at ')' and the ')' is then reported as unexpected.
    if (i >= toks.size()) return Fail(std::string("missing value for ") + where);
    if (!ParseCommand(toks, i, out)) return false;
    if (i < toks.size()) return Fail("unexpected " + Describe(toks[i]) + " in " + where);
    return true;
  }

  bool LookupVar(const std::string& name, int& slot) {
    // Searching from the innermost entry lets an inner range's variable shadow an outer one of the
    // same name. The outer value stays in its own slot.
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (it->first == name) {
        slot = it->second;
        return true;
      }
    }
    return Fail("undefined variable \"$" + name + "\"");
  }

  // --- structure ---

  // Parses nodes until {{end}}, {{else}} or the end of the source, and tells which one stopped it.
  bool ParseList(std::vector<Node>& out, Stop& stop) {
    // next_ is shared across the recursion, so a nested call continues where its caller stopped
    // and the caller resumes after the nested {{end}}.
    while (next_ < items_.size()) {
      const Item& item = items_[next_++];
      if (!item.action) {
        Node text;
        text.text = item.text;
        out.push_back(std::move(text));
        continue;
      }
      // Restores the line of this action so that errors raised while parsing it point there.
      line_ = item.line;
      Tokens toks;
      if (!Tokenize(item.text, toks)) return false;
      // An action with no tokens, such as "{{ }}", fails.
      if (toks.empty()) return Fail("missing value for command");
      // Only a leading identifier can be a keyword, so "{{.end}}" is an ordinary field.
      const std::string keyword = toks[0].type == Token::Type::Ident ? toks[0].text : "";
      if (keyword == "end") {
        if (toks.size() > 1) return Fail("unexpected " + Describe(toks[1]) + " in {{end}}");
        stop.kind = Stop::Kind::End;
        return true;
      }
      if (keyword == "else") {
        if (toks.size() == 1) {
          stop.kind = Stop::Kind::Else;
          return true;
        }
        // After "else", only "if" is accepted.
        if (toks[1].type != Token::Type::Ident || toks[1].text != "if") {
          return Fail("unexpected " + Describe(toks[1]) + " in {{else}}");
        }
        stop.kind = Stop::Kind::ElseIf;
        // Hands the condition tokens back so that ParseIf can parse them with cond_at 0.
        stop.cond.assign(toks.begin() + 2, toks.end());
        return true;
      }
      Node node;
      if (keyword == "if") {
        if (!ParseIf(node, toks, 1)) return false;
      } else if (keyword == "range") {
        if (!ParseRange(node, toks)) return false;
      } else {
        // Any other action is a value to write.
        node.kind = Node::Kind::Write;
        if (!ParsePipeline(toks, 0, node.expr, "command")) return false;
      }
      out.push_back(std::move(node));
    }
    stop.kind = Stop::Kind::Eof;
    return true;
  }

  bool MissingEnd(const char* what, int open_line) {
    // Resets line_ to the opening action, so the message points at the {{if}} or {{range}} that
    // lacks an {{end}} rather than at the end of the source.
    line_ = open_line;
    return Fail(std::string("{{") + what + "}} has no {{end}}");
  }

  bool ParseIf(Node& node, const Tokens& toks, size_t cond_at) {
    // Captured before the body is parsed, because parsing the body moves line_.
    const int open_line = line_;
    node.kind = Node::Kind::If;
    if (!ParsePipeline(toks, cond_at, node.expr, "{{if}}")) return false;
    Stop stop;
    if (!ParseList(node.body, stop)) return false;
    switch (stop.kind) {
      case Stop::Kind::Eof: return MissingEnd("if", open_line);
      case Stop::Kind::End: return true;
      case Stop::Kind::ElseIf: {  // the chain shares the one {{end}}
        Node inner;
        // For example, "{{if A}}x{{else if B}}y{{else}}z{{end}}" becomes If A with body x, whose
        // alt holds If B with body y and alt z.
        if (!ParseIf(inner, stop.cond, 0)) return false;
        node.alt.push_back(std::move(inner));
        return true;
      }
      case Stop::Kind::Else: return ParseElse(node, "if", open_line);
    }
    return false;
  }

  // Parses the else body up to {{end}}. A second {{else}} or {{else if}} stops the list with a
  // non-End kind and fails.
  bool ParseElse(Node& node, const char* what, int open_line) {
    Stop stop;
    if (!ParseList(node.alt, stop)) return false;
    if (stop.kind == Stop::Kind::Eof) return MissingEnd(what, open_line);
    if (stop.kind != Stop::Kind::End) return Fail("unexpected {{else}} after {{else}}");
    return true;
  }

  bool ParseRange(Node& node, const Tokens& toks) {
    const int open_line = line_;
    node.kind = Node::Kind::Range;
    size_t i = 1;
    std::vector<std::string> names;
    auto is_plain_var = [&](size_t k) {
      return k < toks.size() && toks[k].type == Token::Type::Var && !toks[k].has_field && !toks[k].text.empty();
    };
    // Recognises "$x := PIPE" and "$i, $x := PIPE". Any other form parses the pipeline from token
    // 1.
    if (is_plain_var(1) && toks.size() > 2 && toks[2].type == Token::Type::Declare) {
      names = {toks[1].text};
      i = 3;
    } else if (is_plain_var(1) && toks.size() > 4 && toks[2].type == Token::Type::Comma && is_plain_var(3) &&
               toks[4].type == Token::Type::Declare) {
      names = {toks[1].text, toks[3].text};
      i = 5;
    }
    // The pipeline is parsed before the new variables are pushed, so "range $x := $x" reads an
    // outer $x and fails if there is none.
    if (!ParsePipeline(toks, i, node.expr, "{{range}}")) return false;
    node.declares = !names.empty();
    if (names.size() == 2) {
      // With two names, the first gets the key slot (the index) and the second the element. Slots
      // are only ever handed out, never reused.
      node.key_slot = slot_count_++;
      vars_.emplace_back(names[0], node.key_slot);
    }
    if (!names.empty()) {
      node.elem_slot = slot_count_++;
      vars_.emplace_back(names.back(), node.elem_slot);
    }
    Stop stop;
    bool ok = ParseList(node.body, stop);
    // Pops this range's variables whether or not the body parsed. They are already out of scope in
    // the {{else}} branch and after the range.
    vars_.resize(vars_.size() - names.size());
    if (!ok) return false;
    switch (stop.kind) {
      case Stop::Kind::Eof: return MissingEnd("range", open_line);
      case Stop::Kind::End: return true;
      case Stop::Kind::ElseIf: return Fail("{{else if}} is not allowed in {{range}}");
      case Stop::Kind::Else: return ParseElse(node, "range", open_line);
    }
    return false;
  }

  // Both are references, so the parser must not outlive the arguments it was built with;
  // ParseTemplate keeps it local.
  const std::string& src_;
  const TemplateFunctions& funcs_;
  std::vector<Item> items_;
  // Index of the next item for ParseList to consume.
  size_t next_ = 0;
  int line_ = 1;
  std::string error_;
  std::vector<std::pair<std::string, int>> vars_;  // variables in scope, innermost last
  int slot_count_ = 0;
};

// --- execution ---

// The result of evaluating an expression. Refers into the page data where it can, so
// writing a large value (a style sheet, the page body) does not copy it.
struct Val {
  // Missing means a key is absent from the data. Value is a TemplateValue, referenced in the data
  // or owned as a function result. Text is a string from a list element, a row entry, a literal or
  // a number. Row points at an ArrayRow, Bool is a result of eq, ne or not, and Data is the page
  // data itself.
  enum class Kind { Missing, Value, Text, Row, Bool, Data };
  Kind kind = Kind::Missing;
  const TemplateValue* ref = nullptr;
  std::optional<TemplateValue> owned;  // a function's result
  const std::string* text_ref = nullptr;
  std::string text_own;
  bool trusted = false;
  const ArrayRow* row = nullptr;
  bool flag = false;

  // owned takes precedence over ref; only meaningful for the Value kind.
  const TemplateValue& value() const { return owned ? *owned : *ref; }
  const std::string& str() const { return text_ref ? *text_ref : text_own; }

  // Points at a string held elsewhere, with the trusted flag clear, so writing it escapes it.
  static Val Element(const std::string* s) {
    Val v;
    v.kind = Kind::Text;
    v.text_ref = s;
    return v;
  }
  // Owns its text and sets the trusted flag. Literals, len results and the range index use it, so
  // they are written without escaping.
  static Val Trusted(std::string s) {
    Val v;
    v.kind = Kind::Text;
    v.text_own = std::move(s);
    v.trusted = true;
    return v;
  }
  static Val Boolean(bool b) {
    Val v;
    v.kind = Kind::Bool;
    v.flag = b;
    return v;
  }
};

// Missing row entries point here; it lives for the whole program, so a Val can keep pointing at
// it.
const std::string kEmpty;
// Booleans compare and write as these texts, so `eq (not .x) "true"` is true when .x is empty.
const std::string kTrue = "true";
const std::string kFalse = "false";

// Walks the node tree and appends to out_. dot_ is the current dot, and slots_ holds the range
// variables indexed by their parse-time slot.
class Executor {
 public:
  // Slots are sized once from the template, and the dot starts on the page data.
  Executor(const TemplateData& data, std::string& out, int slots) : data_(data), out_(out), slots_(static_cast<size_t>(slots)) {
    dot_.kind = Val::Kind::Data;
  }

  // Stops at the first failure; out_ keeps whatever was already appended.
  bool Run(const std::vector<Node>& nodes) {
    for (const Node& n : nodes) {
      switch (n.kind) {
        case Node::Kind::Text: out_ += n.text; break;
        case Node::Kind::Write: {
          Val v;
          if (!Eval(n.expr, v) || !Write(v)) return false;
          break;
        }
        case Node::Kind::If: {
          Val v;
          // An {{if}} without {{else}} has an empty alt, so nothing runs when the condition is
          // false.
          if (!Eval(n.expr, v) || !Run(Truthy(v) ? n.body : n.alt)) return false;
          break;
        }
        case Node::Kind::Range:
          if (!RunRange(n)) return false;
          break;
      }
    }
    return true;
  }

 private:
  bool RunRange(const Node& n) {
    Val v;
    if (!Eval(n.expr, v)) return false;
    // An absent key runs the else branch. Any other non-list, such as a text value, a row or the
    // page data, fails.
    if (v.kind == Val::Kind::Missing) return Run(n.alt);
    if (v.kind != Val::Kind::Value) return false;
    const TemplateValue& list = v.value();
    size_t count = 0;
    if (list.kind == TemplateValue::Kind::TextList) count = list.list.size();
    else if (list.kind == TemplateValue::Kind::Rows) count = list.rows.size();
    else return false;
    // An empty list also runs the else branch.
    if (count == 0) return Run(n.alt);
    Val saved_dot = dot_;
    for (size_t i = 0; i < count; ++i) {
      Val elem;
      if (list.kind == TemplateValue::Kind::TextList) {
        // The element points into the list, which lives either in the page data or in v.owned. v
        // outlives the loop.
        elem = Val::Element(&list.list[i]);
      } else {
        elem.kind = Val::Kind::Row;
        elem.row = &list.rows[i];
      }
      // The index is written as decimal text, so the second element gets "1".
      if (n.key_slot >= 0) slots_[n.key_slot] = Val::Trusted(std::to_string(i));
      if (n.elem_slot >= 0) slots_[n.elem_slot] = elem;
      // Only a range without variables moves the dot.
      if (!n.declares) dot_ = elem;
      if (!Run(n.body)) return false;
    }
    dot_ = std::move(saved_dot);
    return true;
  }

  // An absent key is not an error: v becomes Missing and the lookup still returns true.
  bool Lookup(const std::string& key, Val& v) const {
    auto it = data_.find(key);
    if (it == data_.end()) {
      v.kind = Val::Kind::Missing;
    } else {
      v.kind = Val::Kind::Value;
      v.ref = &it->second;
    }
    return true;
  }

  // An entry of a row; a missing entry reads as an empty text.
  static bool RowEntry(const Val& of, const std::string& name, Val& v) {
    // Only a row has entries, so ".Name" while the dot is a text element fails.
    if (of.kind != Val::Kind::Row) return false;
    auto it = of.row->find(name);
    v = Val::Element(it == of.row->end() ? &kEmpty : &it->second);
    return true;
  }

  bool Eval(const Expr& e, Val& v) {
    switch (e.op) {
      case Expr::Op::Literal: v = Val::Trusted(e.text); return true;
      case Expr::Op::Field:
        if (e.text.empty()) {
          // A bare "." copies the current dot.
          v = dot_;
          return true;
        }
        // A field reads the page data while the dot is Data, and the current row otherwise. In a
        // range over texts the dot is Text, so ".Name" fails.
        return dot_.kind == Val::Kind::Data ? Lookup(e.text, v) : RowEntry(dot_, e.text, v);
      case Expr::Op::Variable:
        if (e.slot < 0) {
          // Slot -1 is `$`, so "$.key" reads the page data whatever the dot is, and a bare "$"
          // yields Data.
          if (e.has_field) return Lookup(e.text, v);
          v.kind = Val::Kind::Data;
          return true;
        }
        // "$row.Name" fails when $row holds a text element rather than a row.
        if (e.has_field) return RowEntry(slots_[e.slot], e.text, v);
        v = slots_[e.slot];
        return true;
      case Expr::Op::Call: return Call(e, v);
      case Expr::Op::Eq:
      case Expr::Op::Ne: return Compare(e, v);
      case Expr::Op::Not: {
        Val a;
        if (!Eval(e.args[0], a)) return false;
        v = Val::Boolean(!Truthy(a));
        return true;
      }
      case Expr::Op::Len: return Len(e.args[0], v);
      case Expr::Op::And:
      case Expr::Op::Or:
        // The first operand that decides the outcome, else the last one.
        for (const Expr& arg : e.args) {
          if (!Eval(arg, v)) return false;
          // or stops at the first truthy operand and and at the first falsy one. v holds that
          // operand itself, not a boolean: `and .a .b` with an empty .a yields .a and writes
          // nothing.
          if (Truthy(v) == (e.op == Expr::Op::Or)) break;
        }
        return true;
    }
    return false;
  }

  bool Call(const Expr& e, Val& v) {
    std::vector<TemplateValue> args;
    args.reserve(e.args.size());
    for (const Expr& arg : e.args) {
      Val a;
      if (!Eval(arg, a)) return false;
      switch (a.kind) {
        // An absent key reaches the function as an empty text.
        case Val::Kind::Missing: args.push_back(TemplateValue::Text("")); break;
        case Val::Kind::Value: args.push_back(a.value()); break;
        // Texts keep their trusted flag when passed on.
        case Val::Kind::Text: args.push_back(a.trusted ? TemplateValue::Raw(a.str()) : TemplateValue::Text(a.str())); break;
        // Booleans are passed as "true" or "false" with the trusted flag set.
        case Val::Kind::Bool: args.push_back(TemplateValue::Raw(a.flag ? kTrue : kFalse)); break;
        case Val::Kind::Row:
        // Rows and the page data cannot be passed to a function; the page fails.
        case Val::Kind::Data: return false;
      }
    }
    // Any exception thrown by the function fails the page instead of propagating.
    try {
      v.owned = e.fn(args);
    } catch (...) {
      return false;
    }
    v.kind = Val::Kind::Value;
    return true;
  }

  // The text of a value for eq and ne; false for values that have no text.
  static bool TextOf(const Val& v, const std::string*& text) {
    // Only Text-kind values have a text; lists, tables and context references make eq and ne fail.
    // Compare handles Missing before calling this.
    switch (v.kind) {
      case Val::Kind::Value:
        if (v.value().kind != TemplateValue::Kind::Text) return false;
        text = &v.value().text;
        return true;
      case Val::Kind::Text: text = &v.str(); return true;
      case Val::Kind::Bool: text = v.flag ? &kTrue : &kFalse; return true;
      default: return false;
    }
  }

  // A key that the data lacks compares unequal to everything, without an error.
  bool Compare(const Expr& e, Val& v) {
    Val first;
    if (!Eval(e.args[0], first)) return false;
    const std::string* a = nullptr;
    // An absent first value leaves a null, which then equals nothing.
    if (first.kind != Val::Kind::Missing && !TextOf(first, a)) return false;
    bool equal = false;
    // Stops at the first match, so `eq A B C` means A equals B or A equals C.
    for (size_t i = 1; i < e.args.size() && !equal; ++i) {
      Val other;
      const std::string* b = nullptr;
      if (!Eval(e.args[i], other)) return false;
      // Absent values among the rest are skipped. So `ne .missing "x"` is true.
      if (other.kind == Val::Kind::Missing) continue;
      if (!TextOf(other, b)) return false;
      equal = a != nullptr && *a == *b;
    }
    v = Val::Boolean(e.op == Expr::Op::Eq ? equal : !equal);
    return true;
  }

  bool Len(const Expr& arg, Val& v) {
    Val a;
    if (!Eval(arg, a)) return false;
    size_t n = 0;
    switch (a.kind) {
      // An absent key has length 0.
      case Val::Kind::Missing: break;
      case Val::Kind::Value: {
        const TemplateValue& t = a.value();
        if (t.kind == TemplateValue::Kind::ContextRef) return false;
        // A text's length is its size in bytes.
        n = t.kind == TemplateValue::Kind::Text ? t.text.size()
            : t.kind == TemplateValue::Kind::TextList ? t.list.size() : t.rows.size();
        break;
      }
      case Val::Kind::Text: n = a.str().size(); break;
      case Val::Kind::Row: n = a.row->size(); break;
      // The page data's length is its number of keys.
      case Val::Kind::Data: n = data_.size(); break;
      case Val::Kind::Bool: return false;
    }
    // The count is text, so `eq (len .list) 0` compares "0" with "0" and holds for an empty list.
    v = Val::Trusted(std::to_string(n));
    return true;
  }

  bool Truthy(const Val& v) const {
    switch (v.kind) {
      case Val::Kind::Missing: return false;
      case Val::Kind::Value: return v.value().Truthy();
      case Val::Kind::Text: return !v.str().empty();
      case Val::Kind::Row: return !v.row->empty();
      case Val::Kind::Bool: return v.flag;
      // The page data counts as true when it has any key.
      case Val::Kind::Data: return !data_.empty();
    }
    return false;
  }

  // The trusted flag skips HtmlEscape; everything else is escaped.
  void Put(const std::string& text, bool trusted) {
    if (trusted) out_ += text;
    else out_ += HtmlEscape(text);
  }

  // Only texts can be written; a list, a row or a context stops the page.
  bool Write(const Val& v) {
    switch (v.kind) {
      // An absent key writes nothing and does not fail.
      case Val::Kind::Missing: return true;
      case Val::Kind::Value:
        if (v.value().kind != TemplateValue::Kind::Text) return false;
        Put(v.value().text, v.value().trusted);
        return true;
      case Val::Kind::Text: Put(v.str(), v.trusted); return true;
      // Booleans are written as the plain words true or false.
      case Val::Kind::Bool: out_ += v.flag ? kTrue : kFalse; return true;
      default: return false;
    }
  }

  // References to the caller's data and output buffer, held only for one ExecuteTemplate call.
  const TemplateData& data_;
  std::string& out_;
  std::vector<Val> slots_;
  Val dot_;
};

}  // namespace

std::shared_ptr<const ParsedTemplate> ParseTemplate(const std::string& text, const TemplateFunctions& funcs,
                                                    std::string& error) {
  Parser parser(text, funcs);
  auto tpl = parser.Parse(error);
  // error is cleared on success; on failure the template is null and error holds the message.
  if (tpl) error.clear();
  return tpl;
}

bool ExecuteTemplate(const ParsedTemplate& tpl, const TemplateData& data, std::string& out) {
  // Each run gets its own executor and slots, so one parsed template serves any number of pages.
  // On failure, out keeps what was appended before it; out is appended to, never cleared.
  Executor executor(data, out, tpl.slot_count);
  return executor.Run(tpl.nodes);
}

}  // namespace vexilo
