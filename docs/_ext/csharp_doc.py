"""The ``csharp-api`` directive: Kinetra.Net's public API from its C# sources.

Reads every ``*.cs`` file under ``csharp_doc_sources``, takes each public
type and member with the ``///`` XML documentation comment above it, and
renders them as reStructuredText (the ``.cs`` files are the single source,
so the page follows the code; building needs no .NET SDK). A malformed XML
comment fails the build, as the compiler's documentation file would.
"""

import os
import re
import xml.etree.ElementTree as ET
from typing import List, Tuple

from docutils import nodes
from docutils.statemachine import StringList
from sphinx.errors import ExtensionError
from sphinx.util.docutils import SphinxDirective

_TYPE = re.compile(r"\b(class|struct|enum|interface)\s+(\w+)")
_ANY_TYPE = re.compile(r"^(?:\w+\s+)*(?:class|struct|enum|interface)\s+\w+")


def _declaration(lines: List[str], start: int) -> Tuple[str, int]:
    """The declaration beginning at lines[start], joined up to its body."""
    text, depth, i = "", 0, start
    while i < len(lines):
        line = lines[i].strip()
        depth += line.count("(") - line.count(")")
        text += (" " if text else "") + line
        i += 1
        if depth <= 0:
            break
    text = re.split(r"\s*(?:\{|=>|;)", text, maxsplit=1)[0].strip()
    return text, i


def _enum_names(decl: str) -> Tuple[str, ...]:
    """The enum's name when decl declares one, else nothing to match."""
    found = re.search(r"\benum\s+(\w+)", decl)
    return (found.group(1),) if found else ("\0",)


def _enum_body(lines: List[str], start: int) -> str:
    """An enum's values, from the lines after its declaration up to its "}"."""
    values = []
    for line in lines[start:]:
        stripped = line.strip()
        if stripped.startswith("}"):
            break
        if stripped not in ("", "{") and not stripped.startswith("//"):
            values.append(stripped)
    return " { " + " ".join(values) + " }"


def _inline(element: ET.Element) -> str:
    """An XML comment's element as reStructuredText inline text."""
    out = element.text or ""
    for child in element:
        if child.tag == "see":
            out += "``%s``" % (child.get("cref") or child.get("langword") or "")
        elif child.tag in ("paramref", "typeparamref"):
            out += "``%s``" % child.get("name", "")
        elif child.tag == "c":
            out += "``%s``" % (child.text or "")
        elif child.tag == "para":
            out += "\n\n" + _inline(child) + "\n\n"
        else:
            out += _inline(child)
        out += child.tail or ""
    return re.sub(r"[ \t]*\n[ \t]*", "\n", out).strip()


def _render_doc(xml: str, where: str) -> List[str]:
    try:
        root = ET.fromstring("<doc>%s</doc>" % xml)
    except ET.ParseError as e:
        raise ExtensionError("%s: malformed XML documentation comment: %s" % (where, e))
    out: List[str] = []
    for summary in root.findall("summary"):
        out += _inline(summary).splitlines() + [""]
    for remarks in root.findall("remarks"):
        out += _inline(remarks).splitlines() + [""]
    for param in root.findall("param"):
        out.append(":param %s: %s" % (param.get("name"), " ".join(_inline(param).split())))
    for returns in root.findall("returns"):
        out.append(":returns: %s" % " ".join(_inline(returns).split()))
    for exc in root.findall("exception"):
        out.append(":raises %s: %s" % (exc.get("cref"), " ".join(_inline(exc).split())))
    return out


def public_api(folder: str) -> List[Tuple[str, str, str, str]]:
    """(file, type name or "" for a member, declaration, XML comment) of each
    public declaration."""
    found = []
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".cs"):
            continue
        with open(os.path.join(folder, name), encoding="utf-8-sig") as f:
            lines = f.read().splitlines()
        comment: List[str] = []
        in_public_type = False
        i = 0
        while i < len(lines):
            stripped = lines[i].strip()
            if stripped.startswith("///"):
                comment.append(stripped[3:].strip())
                i += 1
                continue
            if stripped.startswith("["):  # attributes between comment and declaration
                i += 1
                continue
            if _ANY_TYPE.match(stripped):  # members of a non-public type are left out
                in_public_type = stripped.startswith("public ")
            if stripped.startswith("public ") and in_public_type:
                decl, i = _declaration(lines, i)
                declared_type = _TYPE.search(decl)
                kind = declared_type.group(2) if declared_type else ""
                if decl.split("{")[0].rstrip().endswith(_enum_names(decl)):
                    decl += _enum_body(lines, i)
                found.append((name, kind, decl, "\n".join(comment)))
            else:
                i += 1
            comment = []
    return found


class CSharpApi(SphinxDirective):
    has_content = False

    def run(self) -> List[nodes.Node]:
        folder = self.config.csharp_doc_sources
        self.env.note_dependency(folder)
        rst: List[str] = []
        for name, kind, decl, xml in public_api(folder):
            self.env.note_dependency(os.path.join(folder, name))
            body = _render_doc(xml, "%s: %s" % (name, decl)) if xml else []
            if kind:
                title = kind
                rst += ["", title, "-" * len(title), "", ".. code-block:: csharp", "",
                        "   " + decl, ""] + body + [""]
            else:
                rst += ["", ".. code-block:: csharp", "", "   " + decl, ""]
                rst += ["   " + line if line else "" for line in body] + [""]
        if not rst:
            raise ExtensionError("no public C# declarations in %s" % folder)
        node = nodes.section()
        node.document = self.state.document
        self.state.nested_parse(StringList(rst, source=folder), 0, node, match_titles=True)
        return node.children


def setup(app):
    app.add_config_value("csharp_doc_sources", "", "env")
    app.add_directive("csharp-api", CSharpApi)
    return {"parallel_read_safe": True, "version": "1"}
