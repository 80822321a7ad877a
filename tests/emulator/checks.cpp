// The stand-in's checkers: XML well-formedness (what a load refuses) and a structural
// check of module text (what /CheckModules reports): balanced blocks, closed strings.
#include "emulator.h"

#include <algorithm>
#include <set>

namespace emu {

// ---------------------------------------------------------------- XML

namespace {

struct XmlScan {
    const std::string& t;
    size_t pos = 0;
    XmlReport report;

    // Only the first failure is recorded: once report.ok is false, later calls return false and
    // leave the message and line as they were. Every caller returns or stops at once on false, so
    // scanning ends at the first error.
    bool fail(const std::string& message, size_t at) {
        if (!report.ok) return false;
        report.ok = false;
        report.error = message;
        // The line number is one plus the count of newlines before the offset, which is clamped to
        // the text length. For example, an offset on the third line, after two '\n', gives 3, and
        // an offset of t.size() gives the last line.
        report.line = 1 + static_cast<int>(std::count(t.begin(), t.begin() + static_cast<long>(std::min(at, t.size())), '\n'));
        return false;
    }
    // Compares the literal against the text at the cursor without moving it; run() calls it only
    // while pos is inside the text.
    bool starts(const char* s) const { return t.compare(pos, std::char_traits<char>::length(s), s) == 0; }
    static bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
    void skip_space() {
        while (pos < t.size() && space(t[pos])) ++pos;
    }
    // Reads a name up to whitespace or one of / > = < " ' and leaves pos on that stop character.
    // The result is empty when pos already sits on one, and callers treat an empty name as an
    // error.
    std::string name() {
        size_t b = pos;
        while (pos < t.size() && !space(t[pos]) && std::string("/>=<\"'").find(t[pos]) == std::string::npos) ++pos;
        return t.substr(b, pos - b);
    }
    // Every '&' in the text must begin a reference closed by ';'. The reference is either one of
    // the five names in `known` or '#' followed by hex digits or 'x'. `at` is the offset of `text`
    // inside t, so an error points at the ampersand. For example, "a &amp; b" and "&#x26;" pass,
    // while "&nbsp;" and a lone "&" (no ';', so the reference is empty) fail.
    bool entities(const std::string& text, size_t at) {
        static const std::set<std::string> known{"amp", "lt", "gt", "quot", "apos"};
        for (size_t i = text.find('&'); i != std::string::npos; i = text.find('&', i + 1)) {
            size_t semi = text.find(';', i);
            std::string ref = semi == std::string::npos ? "" : text.substr(i + 1, semi - i - 1);
            // Requiring size > 1 rejects a bare "&#;". Both decimal "#38" and hex "#x26" pass,
            // because 'x' is allowed next to the hex digits.
            bool numeric = ref.size() > 1 && ref[0] == '#' &&
                           std::all_of(ref.begin() + 1, ref.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == 'x'; });
            if (!numeric && known.count(ref) == 0) return fail("bad entity reference", at + i);
        }
        return true;
    }
    // Moves pos just past the terminator. When the terminator is missing, the error is placed at
    // the start of the construct, because pos still points there.
    bool skip_to(const char* end, const std::string& what) {
        size_t e = t.find(end, pos);
        if (e == std::string::npos) return fail("unterminated " + what, pos);
        pos = e + std::char_traits<char>::length(end);
        return true;
    }

    // Entered with pos on '<'. `at` keeps that offset so every error about this tag points at its
    // opening bracket.
    bool start_tag(std::vector<std::string>& stack) {
        size_t at = pos++;
        std::string tag = name();
        // An empty name, or one that starts with a digit, '-' or '.', is refused.
        if (tag.empty() || std::isdigit(static_cast<unsigned char>(tag[0])) || tag[0] == '-' || tag[0] == '.')
            return fail("bad element name", at);
        // Attribute names seen so far in this tag, used to reject a repeated attribute.
        std::set<std::string> attrs;
        while (true) {
            skip_space();
            if (pos >= t.size()) return fail("unterminated start tag <" + tag + ">", at);
            // Attributes are read until the tag closes with '>' or '/>'. Running out of text first
            // is the unterminated-tag error above.
            if (starts("/>") || t[pos] == '>') break;
            size_t attr_at = pos;
            std::string attr = name();
            if (attr.empty()) return fail("bad attribute in <" + tag + ">", attr_at);
            if (!attrs.insert(attr).second) return fail("duplicate attribute " + attr, attr_at);
            skip_space();
            if (pos >= t.size() || t[pos] != '=') return fail("attribute " + attr + " has no value", attr_at);
            ++pos;
            skip_space();
            if (pos >= t.size() || (t[pos] != '"' && t[pos] != '\'')) return fail("attribute value of " + attr + " is not quoted", pos);
            char q = t[pos++];
            // The value ends at the next occurrence of the same quote character, so '"' may appear
            // inside a value quoted with '\'' and the reverse.
            size_t e = t.find(q, pos);
            if (e == std::string::npos) return fail("unterminated attribute value", attr_at);
            std::string value = t.substr(pos, e - pos);
            // A literal '<' is forbidden in a value. Entity references in the value are checked
            // with the value's own offset, so errors point inside the value.
            if (value.find('<') != std::string::npos) return fail("'<' in attribute value", pos);
            if (!entities(value, pos)) return false;
            pos = e + 1;
        }
        bool empty = starts("/>");
        pos += empty ? 2 : 1;
        // The first top-level element becomes the root, and any later top-level element is an
        // error. first_child keeps the first element opened directly under the root. A
        // self-closing root is never pushed, so "<a/><b/>" reports a second root at <b>.
        if (stack.empty()) {
            if (!report.root.empty()) return fail("second root element <" + tag + ">", at);
            report.root = tag;
        } else if (stack.size() == 1 && report.first_child.empty()) {
            report.first_child = tag;
        }
        // Only elements with content go on the stack. A self-closing element needs no end tag.
        if (!empty) stack.push_back(tag);
        return true;
    }

    // Entered with pos on "</". The name must match the innermost open element, so "<a><b></a>"
    // fails at </a>.
    bool end_tag(std::vector<std::string>& stack) {
        size_t at = pos;
        pos += 2;
        std::string tag = name();
        skip_space();
        if (pos >= t.size() || t[pos] != '>') return fail("unterminated end tag </" + tag + ">", at);
        ++pos;
        if (stack.empty()) return fail("end tag </" + tag + "> without a start tag", at);
        if (stack.back() != tag) return fail("end tag </" + tag + "> does not match <" + stack.back() + ">", at);
        stack.pop_back();
        return true;
    }

    // Dispatches on what follows the cursor: text, a processing instruction, a comment, CDATA, a
    // refused declaration, an end tag, or a start tag. The loop stops as soon as a failure clears
    // report.ok.
    void run() {
        // A leading UTF-8 byte order mark is skipped so it is not taken as text outside the root.
        if (starts("\xEF\xBB\xBF")) pos = 3;
        std::vector<std::string> stack;
        while (pos < t.size() && report.ok) {
            if (t[pos] != '<') {
                // A text run ends at the next '<' or at the end of the document.
                size_t e = std::min(t.find('<', pos), t.size());
                std::string text = t.substr(pos, e - pos);
                // Whitespace outside the root is allowed, such as the newline after the closing
                // tag. Any other text there is an error.
                if (stack.empty() && !trim(text).empty()) {
                    fail("text outside the root element", pos);
                    return;
                }
                if (!entities(text, pos)) return;
                pos = e;
            } else if (starts("<?")) {
                skip_to("?>", "processing instruction");
            } else if (starts("<!--")) {
                skip_to("-->", "comment");
            } else if (starts("<![CDATA[")) {
                // CDATA is accepted only inside an element. Its content is skipped without entity
                // checks.
                if (stack.empty()) fail("CDATA outside the root element", pos);
                else skip_to("]]>", "CDATA section");
            } else if (starts("<!")) {
                // Any other "<!" construct, such as a document type declaration, is refused.
                fail("document type declarations are not accepted", pos);
            } else if (starts("</")) {
                end_tag(stack);
            } else {
                start_tag(stack);
            }
        }
        if (!report.ok) return;
        // After the whole text is read, an element left open or a document with no element at all
        // (empty, or only comments) fails at the end of the text.
        if (!stack.empty()) fail("element <" + stack.back() + "> is not closed", t.size());
        else if (report.root.empty()) fail("no root element", t.size());
    }
};

}  // namespace

// Each call scans with a fresh cursor and report; the returned report carries root and first_child
// even on success.
XmlReport check_xml(const std::string& text) {
    XmlScan scan{text, 0, {}};
    scan.run();
    return scan.report;
}

// ---------------------------------------------------------------- modules

namespace {

// Kw names every keyword the checker reacts to. Block is the kind of an open construct: For and
// While both open a Loop, so either one is closed by EndDo.
enum class Kw { None, Proc, EndProc, Func, EndFunc, If, ElsIf, Else, EndIf, For, While, Do, EndDo, Try, Except, EndTry };
enum class Block { Proc, Func, If, Loop, Try };

// The argument must already be lowercased, because the table keys are lowercase. Russian and
// English spellings map to the same Kw, and any other word gives Kw::None.
Kw keyword(const std::string& lowered) {
    static const std::map<std::string, Kw> words{
        {"процедура", Kw::Proc},       {"procedure", Kw::Proc},       {"конецпроцедуры", Kw::EndProc}, {"endprocedure", Kw::EndProc},
        {"функция", Kw::Func},         {"function", Kw::Func},        {"конецфункции", Kw::EndFunc},   {"endfunction", Kw::EndFunc},
        {"если", Kw::If},              {"if", Kw::If},                {"иначеесли", Kw::ElsIf},        {"elsif", Kw::ElsIf},
        {"иначе", Kw::Else},           {"else", Kw::Else},            {"конецесли", Kw::EndIf},        {"endif", Kw::EndIf},
        {"для", Kw::For},              {"for", Kw::For},              {"пока", Kw::While},             {"while", Kw::While},
        {"цикл", Kw::Do},              {"do", Kw::Do},                {"конеццикла", Kw::EndDo},       {"enddo", Kw::EndDo},
        {"попытка", Kw::Try},          {"try", Kw::Try},              {"исключение", Kw::Except},      {"except", Kw::Except},
        {"конецпопытки", Kw::EndTry},  {"endtry", Kw::EndTry}};
    auto it = words.find(lowered);
    return it == words.end() ? Kw::None : it->second;
}

// The closing keyword of a block, in the language its opening keyword was written in.
std::string closer_of(Block b, bool english) {
    switch (b) {
        case Block::Proc: return english ? "EndProcedure" : "КонецПроцедуры";
        case Block::Func: return english ? "EndFunction" : "КонецФункции";
        case Block::If: return english ? "EndIf" : "КонецЕсли";
        case Block::Loop: return english ? "EndDo" : "КонецЦикла";
        case Block::Try: return english ? "EndTry" : "КонецПопытки";
    }
    // Every Block value returns inside the switch; this line is reached only for a value outside
    // the enum.
    return "";
}

// A block waiting for its closing keyword. `word` keeps the opening keyword's spelling so messages
// name it and choose the closer's language. has_do is used only for loops and turns true once
// their Do/Цикл has been seen.
struct Open {
    Block kind;
    std::string word;  // as written
    int line;
    int col;
    bool has_do = false;
};

// An identifier as written, with the 1-based line and column of its first character.
struct Token {
    std::string word;
    int line;
    int col;
};

// Works in two passes: tokenize() turns the text into identifier tokens and reports unterminated
// strings, then handle() runs each token against a stack of open blocks. Whatever is still on the
// stack at the end is reported. A checker is meant for one run.
class ModuleChecker {
public:
    // The text is decoded to code points so columns count characters rather than UTF-8 bytes.
    explicit ModuleChecker(const std::string& text) : s_(to_u32(text)) {}

    std::vector<ModuleFinding> run() {
        tokenize();
        for (const auto& tok : tokens_) handle(tok);
        for (const auto& open : stack_) unclosed(open);
        // Findings come from both passes in discovery order. A stable sort by line, then column,
        // gives source order and keeps discovery order for ties.
        std::stable_sort(findings_.begin(), findings_.end(),
                         [](const ModuleFinding& a, const ModuleFinding& b) { return a.line != b.line ? a.line < b.line : a.col < b.col; });
        return findings_;
    }

private:
    std::u32string s_;
    size_t i_ = 0;
    int line_ = 1, col_ = 1;
    std::vector<Token> tokens_;
    std::vector<Open> stack_;
    std::vector<ModuleFinding> findings_;

    // Keeps line_ and col_ as the position of s_[i_]; a newline starts the next line at column 1.
    // The caller must ensure i_ < s_.size().
    void advance() {
        if (s_[i_] == U'\n') {
            ++line_;
            col_ = 1;
        } else {
            ++col_;
        }
        ++i_;
    }
    // Looks back from the cursor to the previous newline or the start of the text. Only spaces,
    // tabs and U+FEFF may stand between.
    bool at_line_start() const {
        for (size_t k = i_; k > 0; --k) {
            char32_t c = s_[k - 1];
            if (c == U'\n') return true;
            if (c != U' ' && c != U'\t' && c != 0xFEFF) return false;
        }
        return true;
    }
    void skip_line() {
        while (i_ < s_.size() && s_[i_] != U'\n') advance();
    }
    // ASCII letters, digits and '_' are identifier characters, and so is any non-ASCII code point
    // except U+FEFF and U+00A0. That is what lets Cyrillic keywords and names form words.
    static bool ident_char(char32_t c) { return c == U'_' || (c < 0x80 ? std::isalnum(static_cast<int>(c)) != 0 : c != 0xFEFF && c != 0xA0); }

    // Entered on the opening '"'. A doubled quote inside the literal is an escaped quote. A
    // literal continues past a newline only when the next line's first non-blank character is '|'.
    // When the text ends or a line lacks the '|', the literal is reported at its opening quote,
    // and scanning resumes from there.
    void string_literal() {
        int line = line_, col = col_;
        advance();
        while (i_ < s_.size()) {
            char32_t c = s_[i_];
            if (c == U'"') {
                advance();
                // For example, "say ""hi""" stays one literal: each "" is consumed as a pair and
                // the loop continues.
                if (i_ < s_.size() && s_[i_] == U'"') {
                    advance();
                    continue;
                }
                return;
            }
            advance();
            if (c == U'\n') {
                // A continuation line starts with '|'; commented-out lines may stand between.
                while (true) {
                    while (i_ < s_.size() && (s_[i_] == U' ' || s_[i_] == U'\t' || s_[i_] == U'\r')) advance();
                    // A whole-line // comment between continuation lines is skipped together with
                    // its newline, and the next line is then examined the same way.
                    if (i_ + 1 < s_.size() && s_[i_] == U'/' && s_[i_ + 1] == U'/') {
                        skip_line();
                        if (i_ < s_.size()) advance();
                        continue;
                    }
                    break;
                }
                if (i_ < s_.size() && s_[i_] == U'|') continue;
                break;
            }
        }
        findings_.push_back({line, col, "unterminated string literal"});
    }

    // Skips // comments, lines that start with '#' or '&', string literals and single-line '...'
    // literals. Each remaining identifier becomes a token unless the last significant character
    // was '.'. Words cannot start with an ASCII digit, so digits are passed over one character at
    // a time.
    void tokenize() {
        // After an identifier this is set to 'a', which only marks "a word came last". What
        // matters is whether it equals '.'.
        char32_t last = 0;  // last significant character before the current token
        while (i_ < s_.size()) {
            char32_t c = s_[i_];
            if (c == U'/' && i_ + 1 < s_.size() && s_[i_ + 1] == U'/') {
                skip_line();
            } else if ((c == U'#' || c == U'&') && at_line_start()) {
                skip_line();  // preprocessor instruction or compilation directive
            } else if (c == U'"') {
                string_literal();
                last = U'"';
            } else if (c == U'\'') {
                advance();
                while (i_ < s_.size() && s_[i_] != U'\'' && s_[i_] != U'\n') advance();
                if (i_ < s_.size() && s_[i_] == U'\'') advance();
                last = U'\'';
            } else if (ident_char(c) && !(c < 0x80 && std::isdigit(static_cast<int>(c)))) {
                size_t b = i_;
                int line = line_, col = col_;
                while (i_ < s_.size() && ident_char(s_[i_])) advance();
                // A word after '.' is a member name, so something like Object.EndDo is never read
                // as a keyword.
                if (last != U'.') tokens_.push_back({to_utf8(s_.substr(b, i_ - b)), line, col});
                last = U'a';
            } else {
                if (c != U' ' && c != U'\t' && c != U'\r' && c != U'\n') last = c;
                advance();
            }
        }
    }

    void finding(int line, int col, const std::string& message) { findings_.push_back({line, col, message}); }
    // The closer's language follows the first byte of the opening word: ASCII means English. For
    // example, "Если" yields 'КонецЕсли' expected, and "If" yields 'EndIf' expected.
    void unclosed(const Open& open) {
        bool english = static_cast<unsigned char>(open.word[0]) < 0x80;
        finding(open.line, open.col, in_quotes(open.word) + " is not closed: " + in_quotes(closer_of(open.kind, english)) + " expected");
    }
    void push(Block kind, const Token& tok) { stack_.push_back({kind, tok.word, tok.line, tok.col}); }

    // Closes the innermost block of `kind`; blocks left open inside it are reported.
    void close(Block kind, const Token& tok) {
        // Searches from the innermost block outward for the nearest block of this kind.
        auto it = std::find_if(stack_.rbegin(), stack_.rend(), [&](const Open& o) { return o.kind == kind; });
        if (it == stack_.rend()) {
            finding(tok.line, tok.col, in_quotes(tok.word) + " without a matching opening statement");
            return;
        }
        // Converts the reverse iterator to a forward index. With three open blocks and the match
        // on top, rend() - it is 3, so the index is 2.
        size_t index = static_cast<size_t>(stack_.rend() - it) - 1;
        // Reports every block above the match, innermost first. run() later sorts all findings
        // into source order.
        for (size_t k = stack_.size(); k > index + 1; --k) unclosed(stack_[k - 1]);
        // A loop closed without its Do/Цикл is reported at the loop header.
        if (kind == Block::Loop && !stack_[index].has_do) {
            bool english = static_cast<unsigned char>(stack_[index].word[0]) < 0x80;
            finding(stack_[index].line, stack_[index].col, in_quotes(stack_[index].word) + " has no " + in_quotes(english ? "Do" : "Цикл"));
        }
        // Drops the matched block together with everything opened inside it, so one missing closer
        // does not produce a chain of further mismatches.
        stack_.resize(index);
    }

    // ElsIf, Else and Except neither open nor close anything. They are only checked against the
    // innermost open block.
    void inside(Block kind, const Token& tok, const std::string& block_name) {
        if (stack_.empty() || stack_.back().kind != kind) finding(tok.line, tok.col, in_quotes(tok.word) + " is not inside " + block_name);
    }

    void handle(const Token& tok) {
        switch (keyword(lower_utf8(tok.word))) {
            case Kw::Proc:
            case Kw::Func:
                // A procedure or function header at any depth ends whatever was still open. Those
                // blocks are reported, and the new routine starts from an empty stack, so one
                // missing EndProcedure is reported only once.
                for (const auto& open : stack_) unclosed(open);
                stack_.clear();
                push(keyword(lower_utf8(tok.word)) == Kw::Proc ? Block::Proc : Block::Func, tok);
                break;
            case Kw::EndProc: close(Block::Proc, tok); break;
            case Kw::EndFunc: close(Block::Func, tok); break;
            case Kw::If: push(Block::If, tok); break;
            case Kw::ElsIf:
            case Kw::Else: inside(Block::If, tok, "a conditional block"); break;
            case Kw::EndIf: close(Block::If, tok); break;
            case Kw::For:
            case Kw::While: push(Block::Loop, tok); break;
            case Kw::Do:
                // Do is accepted once per loop header. A second Do, or a Do with no loop on top of
                // the stack, is a finding.
                if (!stack_.empty() && stack_.back().kind == Block::Loop && !stack_.back().has_do) stack_.back().has_do = true;
                else finding(tok.line, tok.col, in_quotes(tok.word) + " without a loop header");
                break;
            case Kw::EndDo: close(Block::Loop, tok); break;
            case Kw::Try: push(Block::Try, tok); break;
            case Kw::Except: inside(Block::Try, tok, "a try block"); break;
            case Kw::EndTry: close(Block::Try, tok); break;
            case Kw::None: break;
        }
    }
};

// Turns a dump folder name into its object type name. Three irregular plurals are listed
// explicitly. "ChartsOf..." becomes "ChartOf...", where 8 is the length of "ChartsOf". Otherwise
// one trailing 's' is dropped, so "Catalogs" becomes "Catalog", and a name without it stays
// unchanged.
std::string singular(const std::string& folder) {
    if (folder == "FilterCriteria") return "FilterCriterion";
    if (folder == "BusinessProcesses") return "BusinessProcess";
    if (folder == "FunctionalOptionsParameters") return "FunctionalOptionsParameter";
    if (folder.rfind("ChartsOf", 0) == 0) return "ChartOf" + folder.substr(8);
    if (!folder.empty() && folder.back() == 's') return folder.substr(0, folder.size() - 1);
    return folder;
}

// Removes only the last extension: "Module.bsl" gives "Module", "a.b.c" gives "a.b", and a name
// without a dot is returned whole.
std::string stem(const std::string& file) {
    size_t dot = file.rfind('.');
    return dot == std::string::npos ? file : file.substr(0, dot);
}

}  // namespace

std::vector<ModuleFinding> check_module(const std::string& text) { return ModuleChecker(text).run(); }

// Maps a dump path to the dotted object path used in messages. For example,
// "Catalogs/Goods/Forms/Item/Ext/Form/Module.bsl" becomes "Catalog.Goods.Form.Item.Form",
// "Catalogs/Goods/Ext/ObjectModule.bsl" becomes "Catalog.Goods.ObjectModule", and
// "Ext/SessionModule.bsl" becomes "Configuration.SessionModule".
std::string module_object_path(const std::string& relpath) {
    std::vector<std::string> parts = split(relpath, '/');
    std::vector<std::string> out;
    size_t i = 0;
    if (parts[0] == "Ext") out.push_back("Configuration");
    // Folder/name pairs are consumed two at a time until an "Ext" element, or until fewer than two
    // elements remain.
    while (i + 1 < parts.size() && parts[i] != "Ext") {
        out.push_back(singular(parts[i]) + "." + parts[i + 1]);
        i += 2;
    }
    // The element at i is skipped, which is "Ext" when the loop stopped there. What follows it
    // names the module file.
    std::vector<std::string> rest(parts.begin() + static_cast<long>(std::min(i + 1, parts.size())), parts.end());
    if (rest.size() == 2 && rest[0] == "Form" && rest[1] == "Module.bsl") out.push_back("Form");
    else if (!rest.empty()) out.push_back(stem(rest.back()));
    std::string joined;
    for (const auto& p : out) joined += (joined.empty() ? "" : ".") + p;
    return joined;
}

}  // namespace emu
