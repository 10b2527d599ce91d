#!/usr/bin/env python3
"""Turns a resource script into the stand-in's resource tables, so that the native build
carries the very dialogs and version data that the resource compiler puts into the DLL.

Reads the subset of the script language that our scripts use:
  - #include "file" (read, relative to the including file), #include <file> (skipped: the
    system's names stay names and are resolved by the C++ compiler against the stand-in's
    headers), object-like #define, #pragma once, // and /* */ comments;
  - NAME DIALOG x, y, cx, cy with STYLE, then CAPTION and FONT, and controls in the CONTROL
    form: CONTROL text, id, class, style, x, y, cx, cy;
  - NAME VERSIONINFO with FILEVERSION, PRODUCTVERSION, one StringFileInfo block and its
    VarFileInfo Translation.
Anything else is refused with its line, so the script cannot say something that only one
of the two builds would see.

What the resource compiler adds is added here too: WS_CHILD | WS_VISIBLE to every CONTROL,
WS_CAPTION with CAPTION. DS_SETFONT, which FONT adds, only says that a binary template
carries a font; the stand-in's template holds the font in fields of its own, so it is left
out.

Writes two C++ files: the dialog templates (for the plug-in's code library, where tests can
reach them) and the module's resource table with the version data (for the module only).
"""

import argparse
import os
import re
import sys

TOKEN = re.compile(
    r"""(?P<space>[ \t\r]+)
      | (?P<newline>\n)
      | (?P<comment>//[^\n]*|/\*.*?\*/)
      | (?P<string>"(?:[^"\n]|"")*")
      | (?P<number>0[xX][0-9A-Fa-f]+[lL]?|[0-9]+[lL]?)
      | (?P<name>[A-Za-z_][A-Za-z0-9_]*)
      | (?P<punct>[,|{}])
    """,
    re.VERBOSE | re.DOTALL,
)


class ScriptError(Exception):
    pass


class Token:
    def __init__(self, kind, text, where):
        self.kind, self.text, self.where = kind, text, where

    def __repr__(self):
        return f"{self.text!r} at {self.where}"


def tokenize_line(text, where):
    tokens, at = [], 0
    while at < len(text):
        m = TOKEN.match(text, at)
        if not m:
            raise ScriptError(f"{where}: cannot read {text[at:at + 20]!r}")
        at = m.end()
        kind = m.lastgroup
        if kind in ("space", "newline", "comment"):
            continue
        tokens.append(Token(kind, m.group(), where))
    return tokens


def strip_block_comments(text):
    # Keeps the line count, so that errors name the right line.
    return re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group().count("\n"), text, flags=re.DOTALL)


def read_script(path, macros, seen):
    """The script's tokens with local #defines collected; #include "x" is read in place."""
    path = os.path.abspath(path)
    if path in seen:
        return []
    seen.add(path)
    tokens = []
    with open(path, encoding="utf-8") as f:
        lines = strip_block_comments(f.read()).split("\n")
    name = os.path.basename(path)
    for number, line in enumerate(lines, 1):
        where = f"{name}:{number}"
        stripped = line.strip()
        if stripped.startswith("#"):
            directive = stripped[1:].split("//")[0].strip()
            word = directive.split(None, 1)[0] if directive else ""
            rest = directive[len(word):].strip()
            if word == "include":
                if rest.startswith('"') and rest.endswith('"'):
                    tokens += read_script(os.path.join(os.path.dirname(path), rest[1:-1]), macros, seen)
                elif not (rest.startswith("<") and rest.endswith(">")):
                    raise ScriptError(f"{where}: #include takes \"file\" or <file>")
            elif word == "define":
                m = re.match(r"([A-Za-z_][A-Za-z0-9_]*)(\s+(.*))?$", rest)
                if not m or rest[len(m.group(1)):].startswith("("):
                    raise ScriptError(f"{where}: only object-like #define is read")
                macros[m.group(1)] = tokenize_line(m.group(3) or "", where)
            elif word == "pragma" and rest == "once":
                pass
            else:
                raise ScriptError(f"{where}: #{word} is not read here")
            continue
        tokens += tokenize_line(line, where)
    return tokens


def expand(tokens, macros, active=()):
    out = []
    for t in tokens:
        if t.kind == "name" and t.text in macros and t.text not in active:
            out += expand(macros[t.text], macros, active + (t.text,))
        else:
            out.append(t)
    return out


class Parser:
    def __init__(self, tokens):
        self.tokens, self.at = tokens, 0

    def peek(self, offset=0):
        i = self.at + offset
        return self.tokens[i] if i < len(self.tokens) else None

    def where(self):
        t = self.peek()
        return t.where if t else "end of script"

    def take(self, kind=None, text=None):
        t = self.peek()
        if t is None or (kind and t.kind != kind) or (text and t.text.upper() != text):
            want = text or kind
            raise ScriptError(f"{self.where()}: expected {want}, found {t.text if t else 'the end'!r}")
        self.at += 1
        return t

    def is_word(self, word, offset=0):
        t = self.peek(offset)
        return t is not None and t.kind == "name" and t.text.upper() == word

    def comma(self):
        self.take("punct", ",")

    def begin(self):
        t = self.peek()
        if t and (t.text == "{" or (t.kind == "name" and t.text.upper() == "BEGIN")):
            self.at += 1
            return
        raise ScriptError(f"{self.where()}: expected BEGIN")

    def at_end(self):
        t = self.peek()
        if t and (t.text == "}" or (t.kind == "name" and t.text.upper() == "END")):
            self.at += 1
            return True
        return False

    def strings(self):
        """Adjacent string literals, joined, as the resource compiler joins them."""
        text = unquote(self.take("string").text)
        while self.peek() and self.peek().kind == "string":
            text += unquote(self.take().text)
        return text

    def integer(self):
        return parse_number(self.take("number"))

    def style(self):
        """A style: terms joined by |, kept as C++ so the names resolve to the platform's."""
        terms = [self.term()]
        while self.peek() and self.peek().text == "|":
            self.take()
            terms.append(self.term())
        return terms

    def term(self):
        t = self.peek()
        if t is None or t.kind not in ("name", "number"):
            raise ScriptError(f"{self.where()}: expected a style name or number")
        self.at += 1
        return t.text.rstrip("lL") if t.kind == "number" else t.text

    def resource_name(self):
        t = self.take()
        if t.kind == "string":
            return ("text", unquote(t.text))
        if t.kind == "number":
            return ("id", str(parse_number(t)))
        if t.kind == "name":
            return ("id", t.text)
        raise ScriptError(f"{t.where}: a resource needs a name")


def unquote(literal):
    body = literal[1:-1]
    if "\\" in body:
        raise ScriptError("a backslash in a resource string is not read here")
    return body.replace('""', '"')


def parse_number(token):
    return int(token.text.rstrip("lL"), 0)


def parse_dialog(p, name):
    x = p.integer(); p.comma()
    y = p.integer(); p.comma()
    cx = p.integer(); p.comma()
    cy = p.integer()
    # The resource compiler's default, when no STYLE comes.
    style = ["WS_POPUP", "WS_BORDER", "WS_SYSMENU"]
    caption, font, point_size = "", None, 0
    while not p.is_word("BEGIN") and p.peek() and p.peek().text != "{":
        t = p.take("name")
        word = t.text.upper()
        if word == "STYLE":
            if caption or font:
                raise ScriptError(f"{t.where}: STYLE comes before CAPTION and FONT")
            style = p.style()
        elif word == "CAPTION":
            caption = p.strings()
            if "WS_CAPTION" not in style:
                style.append("WS_CAPTION")
        elif word == "FONT":
            point_size = p.integer(); p.comma()
            font = p.strings()
        else:
            raise ScriptError(f"{t.where}: {t.text} is not read in a DIALOG")
    p.begin()
    items = []
    while not p.at_end():
        t = p.take("name")
        if t.text.upper() != "CONTROL":
            raise ScriptError(f"{t.where}: controls are written as CONTROL text, id, class, style, x, y, cx, cy")
        text = p.strings(); p.comma()
        ident = p.style(); p.comma()
        class_name = p.strings(); p.comma()
        item_style = ["WS_CHILD", "WS_VISIBLE"] + [s for s in p.style() if s not in ("WS_CHILD", "WS_VISIBLE")]
        p.comma()
        box = [p.integer()]
        for _ in range(3):
            p.comma()
            box.append(p.integer())
        items.append({"text": text, "id": " | ".join(ident), "class": class_name, "style": item_style, "box": box})
    if font is None:
        raise ScriptError(f"dialog {name[1]}: the stand-in's templates need a FONT")
    return {"name": name, "box": [x, y, cx, cy], "style": style, "caption": caption, "font": font,
            "point_size": point_size, "items": items}


def parse_version(p, name):
    numbers = {}
    while not p.is_word("BEGIN") and p.peek() and p.peek().text != "{":
        t = p.take("name")
        word = t.text.upper()
        if word in ("FILEVERSION", "PRODUCTVERSION"):
            values = [p.integer()]
            for _ in range(3):
                p.comma()
                values.append(p.integer())
            numbers[word] = values
        elif word in ("FILEFLAGSMASK", "FILEFLAGS", "FILEOS", "FILETYPE", "FILESUBTYPE"):
            p.style()  # the stand-in derives these from the module
        else:
            raise ScriptError(f"{t.where}: {t.text} is not read in a VERSIONINFO")
    for word in ("FILEVERSION", "PRODUCTVERSION"):
        if word not in numbers:
            raise ScriptError(f"version {name[1]}: {word} is missing")
    strings, block, translation = [], None, None
    p.begin()
    while not p.at_end():
        p.take("name", "BLOCK")
        kind = p.strings()
        p.begin()
        if kind == "StringFileInfo":
            p.take("name", "BLOCK")
            block = p.strings()
            p.begin()
            while not p.at_end():
                p.take("name", "VALUE")
                key = p.strings(); p.comma()
                strings.append((key, p.strings()))
            if not p.at_end():
                raise ScriptError(f"{p.where()}: one language block is read")
        elif kind == "VarFileInfo":
            while not p.at_end():
                p.take("name", "VALUE")
                if p.strings() != "Translation":
                    raise ScriptError(f"{p.where()}: VarFileInfo holds the Translation only")
                p.comma()
                language = p.integer(); p.comma()
                translation = (language, p.integer())
        else:
            raise ScriptError(f"{p.where()}: block {kind!r} is not read")
    if block is None or translation is None:
        raise ScriptError(f"version {name[1]}: a StringFileInfo block and a Translation are needed")
    if block.upper() != f"{translation[0]:04X}{translation[1]:04X}":
        raise ScriptError(f"version {name[1]}: block {block} is not the Translation {translation}")
    return {"name": name, "file": numbers["FILEVERSION"], "product": numbers["PRODUCTVERSION"],
            "language": translation[0], "code_page": translation[1], "strings": strings}


def parse(tokens):
    p = Parser(tokens)
    dialogs, versions = [], []
    while p.peek():
        name = p.resource_name()
        kind = p.take("name").text.upper()
        if kind == "DIALOG":
            dialogs.append(parse_dialog(p, name))
        elif kind == "VERSIONINFO":
            versions.append(parse_version(p, name))
        else:
            raise ScriptError(f"{p.where()}: resources of type {kind} are not read")
    if len(versions) > 1:
        raise ScriptError("one VERSIONINFO is read")
    return dialogs, versions


def cxx_string(text):
    out = []
    for ch in text:
        code = ord(ch)
        if ch in '"\\':
            out.append("\\" + ch)
        elif 0x20 <= code < 0x7F:
            out.append(ch)
        elif code < 0x100:
            out.append(f'\\{code:03o}')
        else:
            raise ScriptError(f"{text!r}: the tables hold 8-bit text")
    return '"' + "".join(out) + '"'


def resource_name_cxx(name):
    kind, value = name
    return cxx_string(value) if kind == "text" else f"MAKEINTRESOURCEA({value})"


HEADER = "// Generated by cmake/rc_tables.py from {script}; edit the script, not this file.\n"


def write_templates(path, script, declarations, dialogs, objects):
    lines = [HEADER.format(script=script), f'#include "{declarations}"', "", "namespace {", ""]
    for d in dialogs:
        lines.append(f"const DialogItemTemplate {objects[d['name'][1]]}Items[] = {{")
        for item in d["items"]:
            x, y, cx, cy = item["box"]
            lines.append(f"    {{{cxx_string(item['class'])}, {cxx_string(item['text'])}, {item['id']}, "
                         f"{x}, {y}, {cx}, {cy}, {' | '.join(item['style'])}}},")
        lines += ["};", ""]
    lines += ["}  // namespace", ""]
    for d in dialogs:
        obj = objects[d["name"][1]]
        x, y, cx, cy = d["box"]
        lines.append(f"const DialogTemplate {obj} = {{{cxx_string(d['caption'])}, {x}, {y}, {cx}, {cy}, "
                     f"{cxx_string(d['font'])}, {d['point_size']}, {' | '.join(d['style'])}, {obj}Items, "
                     f"{len(d['items'])}}};")
    write(path, lines)


def write_module(path, script, declarations, dialogs, versions, objects):
    lines = [HEADER.format(script=script), f'#include "{declarations}"', ""]
    entries = []
    if versions:
        v = versions[0]
        strings = ", ".join(f"{{{cxx_string(k)}, {cxx_string(s)}}}" for k, s in v["strings"])
        lines += ["namespace {", "",
                  f"const Win32VersionInfo kVersion = {{{{{', '.join(map(str, v['file']))}}}, "
                  f"{{{', '.join(map(str, v['product']))}}}, 0x{v['language']:04X}, 0x{v['code_page']:04X}, "
                  f"{{{strings}}}}};", "", "}  // namespace", ""]
        entries.append(f"{{RT_VERSION, {resource_name_cxx(v['name'])}, &kVersion, sizeof kVersion}}")
    for d in dialogs:
        obj = objects[d["name"][1]]
        entries.append(f"{{RT_DIALOG, {resource_name_cxx(d['name'])}, &{obj}, sizeof {obj}}}")
    lines.append("WIN32_RESOURCE_TABLE(" + ",\n                     ".join(entries) + ");")
    write(path, lines)


def write(path, lines):
    text = "\n".join(lines) + "\n"
    # Unchanged output keeps its time stamp, so nothing rebuilds for nothing.
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("script")
    ap.add_argument("--declarations", required=True, help="the header that declares the dialog objects")
    ap.add_argument("--dialog", action="append", default=[], metavar="NAME=OBJECT",
                    help="the C++ object of the dialog template NAME; every dialog needs one")
    ap.add_argument("--templates-out", help="where the dialog templates go; a script without dialogs needs none")
    ap.add_argument("--module-out", required=True)
    args = ap.parse_args()
    try:
        macros = {}
        dialogs, versions = parse(expand(read_script(args.script, macros, set()), macros))
        objects = dict(pair.split("=", 1) for pair in args.dialog)
        for d in dialogs:
            if d["name"][1] not in objects:
                raise ScriptError(f"dialog {d['name'][1]} has no --dialog object")
        missing = set(objects) - {d["name"][1] for d in dialogs}
        if missing:
            raise ScriptError(f"no dialog named {', '.join(sorted(missing))} in the script")
        if dialogs and not args.templates_out:
            raise ScriptError("the script has dialogs: --templates-out names their file")
        script = os.path.basename(args.script)
        if args.templates_out:
            write_templates(args.templates_out, script, args.declarations, dialogs, objects)
        write_module(args.module_out, script, args.declarations, dialogs, versions, objects)
    except (ScriptError, OSError) as e:
        print(f"rc_tables: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
