"""Fails, naming file and line, on a branch in src/ or engine/ that decides on
an error's message text: what an error means is its code (core::Error::code);
the text is only shown or logged, so rewording it must never change what the
program does.

The rule: an error's text is `<error>.message`, `<error>.text()` or, for a
Result whose error is a plain string, `.error()` itself, where `<error>` is
`.error()` (also `->error()`), `.error` or a variable named e, ex or ending
in err, error, failure or fault. Such a text may not be
- compared (==, !=) nor searched (find, rfind, starts_with, ends_with,
  contains, compare), itself, lowered or as a string_view of it, by a member
  or by a free search (`contains(text, …)`, `contains_any(lower(text), …)`,
  `has(…)`);
- bound to a name (`const auto& text = r.error().message;`, or assigned to
  one: `last = e.message;`) that the same function then searches or
  compares with a literal or a k-constant;
- handed to a classifier (`classify_*`, `is_*`, `has_*`, `*_kind`) or to a
  builder that picks a text by it (`build_*_message`, `map_*_message`),
  itself or through such a name; a bare `.error()` counts as a text where a
  classifier's name says it takes one (`is_timeout_text(r.error())`).
A failure's text held under a failure's name (failure, error_text, ...) may
not be searched once lower-cased (`lower(failure).find("timed out")`). A
failure classifier (`is_*_failure`, `failure_is_*`) that takes a text may not
search it, nor a copy of it, nor compare it with a literal: it decides on the
failure's code. Nor may any function handed a failure's text as a parameter
named for one (message, msg, error, err, error_message, failure_text, ...).
Texts that arrive from a peer are parsed into a code once, where they are
received, by a function that takes the text, not the error.

`--self-test` runs the rule on lines that must and must not be flagged, and
fails when a shape in SHAPES has lost its row.
"""
import pathlib
import re
import sys

ERR = r"(?:(?:\.|->)error\(\)|\.error\b|\b(?:e|ex|\w*err|\w*error|\w*failure|\w*fault)\b)"
# The text proper: what a message or text() call answers.
SPOKEN = ERR + r"(?:\.message\b|\.text\(\))"
# Also `.error()` itself, for a Result whose error is a plain string.
TEXT = ERR + r"(?:\.message\b|\.text\(\)|(?<=error\(\)))"
SEARCH = r"\s*\.\s*(?:find|rfind|starts_with|ends_with|contains|compare)\s*\("
# A free function that searches the text it is handed first: the project's
# own `contains(text, "…")`, `contains_any(lower(text), {…})`, `has(…)`.
SEARCHER = r"\b(?:\w+::)*(?:contains\w*|has|\w*starts_with|\w*ends_with|icontains|find_any|matches)\s*\(\s*"
# What such a function may be handed: the text, or a lowered or viewed copy.
WRAPPED = r"(?:(?:\w+::)*(?:\w*lower|std::string_view|std::string)\s*[({]\s*)*"
# The object an error is read from: `r`, `res->`, `outcomes[i].`.
OWNER = r"[\w:>.\-\[\]]*?"
RULES = [
    re.compile(TEXT + r"\s*(?:==|!=)(?!=)"),
    re.compile(r"(?<![=!])(?:==|!=)\s*[\w:>.\-()*]*" + TEXT + r"(?!\s*\.)"),
    re.compile(TEXT + SEARCH),
    # Searched by a free function, itself or lowered.
    re.compile(SEARCHER + WRAPPED + OWNER + SPOKEN),
    # A view or copy of the text, lowered or not, searched in place.
    re.compile(r"(?:std::string_view|std::string|(?:\w+::)*\w*lower)\s*[({]\s*" + OWNER + SPOKEN + r"\s*[)}]" + SEARCH),
]
# `<type> name = <text>;` (or `{<text>}`), or `name = <text>;`: the name now
# holds the text. A binding of a bare `.error()` is an Error unless the code
# searches it as a string, so only its searches count.
BIND = re.compile(
    r"(?:\bauto|std::string(?:_view)?|(?<![\w.>])(?=\w+\s*=[^=]))\s*&{0,2}\s*(\w+)\s*[={(]\s*[\w:>.\-()*\[\]]*?("
    + TEXT
    + r")\s*[;})]")
# What a held text is compared with to decide: a literal or a named
# constant (a compare with the last text seen only spares a repeated log).
CONSTANT = r'(?:"|(?:\w+::)*k[A-Z]\w*)'
CLASSIFIER = re.compile(r"\b(classify\w*|is_\w+|has_\w+|\w+_kind|(?:build|map)_\w*message)\s*\(")
# A classifier so named takes a text: what it is handed, even a bare
# `.error()`, is one. A builder's name ends in "message" for what it makes.
TAKES_TEXT = re.compile(r"text|message|msg")
BUILDER = re.compile(r"(?:build|map)_\w*message")
# A failure's text under the names this code gives it, lower-cased to be
# searched for a phrase.
LOWERED_FAILURE = re.compile(
    r"\b(?:\w+::)*(?:ascii_|unicode_|to_)?lower\(\s*(?:failure|failure_text|error_text|err_text|error_message"
    r"|last_error|why)\s*\)" + SEARCH)
# A function handed a failure's text as a parameter named for one:
# `bool transient(std::string_view message) {` (or a declaration's line that
# ends its parameter list there, the body on the next lines).
TEXT_PARAM = re.compile(
    r"\w\s*\((?:[^()]*,)?\s*(?:const\s+)?std::string(?:_view)?\s*&?\s*"
    r"(message|msg|\w*error_message|err_msg|failure_text|failure_message|error|err)\s*[,)]"
    r"[^;]*$")
# A failure classifier that takes a text: `bool is_x_failure(std::string_view t) {`.
TEXT_CLASSIFIER = re.compile(
    r"\b(?:is_\w*_failure|failure_is_\w+)\s*\(\s*(?:const\s+)?std::string(?:_view)?\s*&?\s*(\w+)\s*\)\s*(?:const\s*)?\{")


def copy_of(name: str, code: str):
    """The name bound to a (lower-cased) copy of `name` on this line, if any."""
    m = re.search(r"(?:\bauto|std::string)\s*&{0,2}\s*(\w+)\s*(?:=\s*[\w:]*lower\(\s*" + name
                  + r"\s*\)|[({]\s*" + name + r"\s*[)}])", code)
    return m.group(1) if m else None


def searches_text(name: str, code: str) -> bool:
    held = r"(?:(?:\w+::)*\w*lower\(\s*" + name + r"\s*\)|\b" + name + r"\b)"
    return bool(
        re.search(held + SEARCH, code)
        or re.search(r"\bhas\(\s*" + held + r"\s*,", code)
        or re.search(r"(?<![\w.>])" + name + r'\s*(?:==|!=)\s*"', code))


# Files other work still converts; each entry goes when its file decides on
# codes. Temporary: keep the reason beside each entry. Every file decides on
# codes now, so none is exempt.
ALLOWED: set[str] = set()


def strip_comment(line: str) -> str:
    # Good enough for this code base: no "//" inside the string literals
    # of a compare.
    at = line.find("//")
    return line if at < 0 else line[:at]


def call_arguments(code: str, open_at: int) -> str:
    """The text between the '(' at open_at and its ')' (or the line's end)."""
    depth = 0
    for i in range(open_at, len(code)):
        if code[i] == "(":
            depth += 1
        elif code[i] == ")":
            depth -= 1
            if depth == 0:
                return code[open_at + 1 : i]
    return code[open_at + 1 :]


def findings(lines):
    """(line number, reason) for every line of one file that breaks the rule."""
    out = []
    bound = {}  # name -> True when it holds a spoken text, False for a bare .error()
    texts = set()  # a failure classifier's text parameter and its copies
    for n, line in enumerate(lines, 1):
        code = strip_comment(line)
        if code.startswith("}"):
            bound = {}  # a function (or namespace) ends: its names go
            texts = set()
        reason = None
        if m := TEXT_CLASSIFIER.search(code):
            texts = {m.group(1)}
        elif m := TEXT_PARAM.search(code):
            texts = {m.group(1)}
        for name in list(texts):
            if searches_text(name, code) or re.search(SEARCHER + WRAPPED + r"\b" + name + r"\b", code):
                reason = f"decides on a failure's text handed in as '{name}'"
            if copy := copy_of(name, code):
                texts.add(copy)
        if any(r.search(code) for r in RULES):
            reason = "decides on an error's text"
        if LOWERED_FAILURE.search(code):
            reason = "decides on a failure's text"
        for name, spoken in bound.items():
            if re.search(r"\b" + name + SEARCH, code) or (
                spoken
                and (
                    re.search(r"(?<![\w.>])" + name + r"\s*(?:==|!=)\s*" + CONSTANT, code)
                    or re.search(CONSTANT + r"\s*(?:==|!=)\s*" + name + r"\b(?!\s*[.(])", code)
                )
            ):
                reason = f"decides on an error's text held in '{name}'"
        for call in CLASSIFIER.finditer(code):
            args = call_arguments(code, call.end() - 1)
            held = [name for name, spoken in bound.items() if spoken]
            name = call.group(1)
            takes_text = TAKES_TEXT.search(name) and not BUILDER.fullmatch(name)
            spoken = TEXT if takes_text else SPOKEN
            if re.search(spoken, args) or any(re.search(r"(?<![\w.>])" + h + r"\b(?!\s*[.(])", args) for h in held):
                reason = "hands an error's text to a classifier"
        if reason:
            out.append((n, reason))
        for m in BIND.finditer(code):
            bound[m.group(1)] = re.fullmatch(SPOKEN, m.group(2)) is not None
    return out


def main(root: pathlib.Path) -> int:
    bad = []
    for top in ("src", "engine"):
        for path in sorted((root / top).rglob("*")):
            if path.suffix not in (".cpp", ".hpp", ".h", ".cc"):
                continue
            rel = path.relative_to(root).as_posix()
            if rel in ALLOWED:
                continue
            lines = path.read_text(errors="replace").splitlines()
            for n, reason in findings(lines):
                bad.append(f"{rel}:{n}: {reason}: {lines[n - 1].strip()}")
    for b in bad:
        print(b, file=sys.stderr)
    if bad:
        print(f"{len(bad)} branch(es) compare error texts: compare Error::code instead", file=sys.stderr)
        return 1
    return 0


# The shapes a regression has taken or may take, each of which must keep a
# row in FLAGGED below: the self-test fails when one has none.
SHAPES = {
    "project_contains": "the project's own free search handed the text: renderers::contains(text, …)",
    "lowered_contains_any": "a search over the lowered text: contains_any(ascii_lower(e.message), …)",
    "string_view_of_message": "a string_view of the text, searched or compared",
    "arrow_error_bound": "res->error().message bound to a name, then compared",
    "failure_message_find": "failure.message.find(…)",
    "message_parameter": "the text handed on as a parameter that the callee searches",
}

# Snippets the rule must flag (the last line of each is the one flagged),
# each behind the shape it stands for, and snippets it must let through.
FLAGGED_SHAPES = [
    ("project_contains", ['if (renderers::contains(r.error().message, "refused")) return;']),
    ("lowered_contains_any", ['if (contains_any(ascii_lower(e.message), {"timed out", "refused"})) {']),
    ("string_view_of_message", ['if (std::string_view(r.error().message).find("busy") != npos) {']),
    ("arrow_error_bound", ['const auto& m = res->error().message;', 'if (m == "gone") return;']),
    ("failure_message_find", ['if (failure.message.find("timed out") != npos) {']),
    ("message_parameter", ['MonitorRun::Step MonitorRun::note_failed_poll(const std::string& error) {',
                           '    if (error.find("timed out") != npos) return Step::Continue;']),
]
FLAGGED = [snippet for _, snippet in FLAGGED_SHAPES] + [
    # More of each shape.
    ['return has(e.text(), "busy");'],
    ['if (core::contains(core::ascii_lower(r.error().message), "http ")) {'],
    ['std::string_view msg(r.error().message);', 'if (msg.starts_with("io")) {'],
    ['std::string_view msg = r.error().message;', 'if (msg.find("busy") != npos) {'],
    ['if (res->error().message == kGone) return;'],
    ['if (last_error.message.starts_with("busy")) {'],
    ['bool transient(std::string_view message) {', '    return contains_any(lower(message), {"reset", "refused"});'],
    ['std::string kind_of(int n, const std::string& msg)', '{', '    if (msg == "refused") return "r";'],
    ['if (r.error().message == "busy") return;'],
    ['if (e.text().starts_with("timed out")) return;'],
    ['if ("x" != err.message) return;'],
    ['const std::string& error = result.error().message;', 'if (error.find("library_busy") != npos) {'],
    ['std::string e = r.error().text();', 'if (e == "gone") return;'],
    ['const auto& text = x.error().message;', 'if ("gone" == text) return;'],
    ['const std::string& error = last.error().message;', 'if (error == kCatalogReadCancelled) return last;'],
    ['auto s = r.error();', 'if (s.starts_with("io")) return;'],
    ['if (is_family_revoked_error(refreshed.error().text())) {'],
    ['const auto outcome = classify_session_end(r.error().message);'],
    ['const std::string& err = error.message;', 'if (is_permanent_error(err)) {'],
    ['auto kind = failure_kind(r.error().text());'],
    ['std::string why = scanner::is_timeout_text(answer.error())'],
    ['if (has_message_text(r.error()) && ok) {'],
    ['const char* reason = lower(failure).find("timed out") != std::string::npos ? "timeout" : "tag_read";'],
    ['if (core::ascii_lower(error_text).contains("busy")) {'],
    ['last_error = e.message;', 'return build_playback_failure_message(r, last_error, n);'],
    ['return core::fail(map_share_error_message(path, probe.error().text()));'],
    ['last = r.error().message;', 'if (last.find("busy") != npos) return;'],
    ['bool failure_is_timeout(std::string_view t) {', '    return has(lower(t), "timed out");'],
    ['bool is_constraint_failure(std::string_view t) {', '    auto l = lower(t);',
     '    return has(l, "unique constraint failed");'],
    ['bool is_transient_failure(std::string_view t) {', '    if (t == "stale_generation") return true;'],
    ['bool is_tag_parse_failure(std::string_view t) {', '    auto l = lower(t);', '    for (auto n : {"x", "y"})',
     '        if (has(l, n)) return true;'],
    ['bool is_tag_parse_failure(const std::string& text) {', '    std::string s(text);',
     '    return s.find("malformed") != std::string::npos;'],
]
PASSED = [
    ['if (r.error().code == "busy") return;'],
    ['VLOG_WARN(kT, "failed: {}", r.error().message);'],
    ['const std::string& err = error.message;', 'VLOG_WARN(kT, "error={}", err);'],
    ['const auto& text = st.error().text();', 'if (text != last_refusal_) log(text);'],
    ['const core::Error& reason = ready.error();', 'if (deferred != reason) log(reason.text());'],
    ['const auto& err = r.error();', 'if (err.code == "gone") return;'],
    ['auto e = r.error();', 'if (is_timeout(e)) return;'],
    ['if (core::is_timeout(resp.error())) return;'],
    ['if (is_already_used_error(resp->body)) mark();'],
    ['const std::string& text = r.error().message;', '}', 'if (text.find("x") != npos) {'],
    ['if (is_ready(x) && log(e.message)) {'],
    ['if (is_timeout_text(reader_text)) return;'],
    ['return core::ascii_lower(name).find("palomek") != std::string::npos;'],
    ['if (lower(failure_count_label).find("x") != npos) {'],
    ['last_error = out.error();', 'return build_playback_failure_message(r, last_error, n);'],
    ['return core::fail(map_share_error_message(path, probe.error()));'],
    ['shown = r.error().message;', 'record_message(shown);'],
    ['if (a != b) x = e.message;', 'return build_text_message(a);'],
    ['bool is_transient_failure(JobFailure f) {', '    return f.code == kAckTimedOutCode;'],
    ['bool is_tag_parse_failure(std::string_view t) {', '}', 'if (has(t, "malformed")) return;'],
    ['bool is_already_used_error(std::string_view body) {', '    return body.find("already used") != npos;'],
    # A peer's text parsed where it arrives, by a function that takes the text.
    ['std::optional<std::string> upnp_error_code(std::string_view error_text) {',
     '    if (error_text.starts_with("UPnP error: ")) return body;'],
    ['bool contains_word(std::string_view name, std::string_view w) {', '    return contains(name, w);'],
    ['void log_failure(const std::string& message) {', '    VLOG_WARN(kT, "{}", message);'],
    ['std::string shown = contains(label, "x") ? r.error().message : "";'],
]


def self_test() -> int:
    wrong = []
    for shape, what in SHAPES.items():
        if sum(s == shape for s, _ in FLAGGED_SHAPES) != 1:
            wrong.append(f"the shape {shape} ({what}) needs its one row in FLAGGED_SHAPES")
    for shape, _ in FLAGGED_SHAPES:
        if shape not in SHAPES:
            wrong.append(f"a row for an unknown shape {shape}")
    for snippet in FLAGGED:
        if [n for n, _ in findings(snippet)] != [len(snippet)]:
            wrong.append("not flagged as it should be: " + " / ".join(snippet))
    for snippet in PASSED:
        if findings(snippet):
            wrong.append("flagged though it is fine: " + " / ".join(snippet))
    for w in wrong:
        print("check_error_texts self-test: " + w, file=sys.stderr)
    return 1 if wrong else 0


if __name__ == "__main__":
    if sys.argv[1:] == ["--self-test"]:
        sys.exit(self_test())
    sys.exit(main(pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()))
