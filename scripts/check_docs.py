#!/usr/bin/env python3
"""Checks the documentation against the built site and the code, so that it
cannot go stale silently.

Usage: check_docs.py SOURCE HTML TOOLS
  SOURCE  the repository
  HTML    the site as sphinx-build wrote it
  TOOLS   the build's tools/ folder (kinetra, kinetra-sim, spy/kinetra-spy)

Each check prints what it found wrong; the exit status is 1 if any did.
  links     every relative link of every page leads to a page of the site,
            and its #anchor to an id on that page; the README's relative
            links lead to files, and their #anchors to headings
  options   every --option written after kinetra, kinetra-sim or kinetra-spy
            in the docs and README, and every `--option` on a tool's
            reference page, is one that tool's --help lists
  env       every KINETRA_* name in the docs is used by the code
  cmake     every option of the CMake options page is declared in CMake
  paths     every package path named on the install and package pages is in
            a package manifest (tests/package/manifests/)
  quickstart every command of the README's quick start exists
"""

import html.parser
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path
from typing import Dict, Iterator, List, Set, Tuple
from urllib.parse import unquote, urlsplit

problems: List[str] = []


def problem(check: str, text: str) -> None:
    problems.append("%s: %s" % (check, text))


# ---- links -------------------------------------------------------------------------


class _Page(html.parser.HTMLParser):
    def __init__(self) -> None:
        super().__init__()
        self.ids: Set[str] = set()
        self.links: List[str] = []

    def handle_starttag(self, tag: str, attrs: List[Tuple[str, "str | None"]]) -> None:
        for name, value in attrs:
            if name in ("id", "name") and value:
                self.ids.add(value)
            if tag == "a" and name == "href" and value:
                self.links.append(value)


def check_links(site: Path) -> int:
    pages: Dict[Path, _Page] = {}
    for path in site.rglob("*.html"):
        if "_sources" in path.parts or "_static" in path.parts:
            continue
        page = _Page()
        page.feed(path.read_text(encoding="utf-8"))
        pages[path.resolve()] = page
    count = 0
    for path, page in pages.items():
        for href in page.links:
            parts = urlsplit(href)
            if parts.scheme or parts.netloc or href.startswith("mailto:"):
                continue  # the web; checked by no offline build
            count += 1
            target = (path.parent / unquote(parts.path)).resolve() if parts.path else path
            where = "%s -> %s" % (path.relative_to(site.resolve()), href)
            if target.is_dir():
                target = target / "index.html"
            if not target.exists():
                problem("links", "%s: no such file" % where)
                continue
            if parts.fragment and target.suffix == ".html":
                ids = pages[target].ids if target in pages else set()
                if parts.fragment not in ids:
                    problem("links", "%s: no anchor #%s there" % (where, parts.fragment))
    return count


def github_anchor(heading: str) -> str:
    """The anchor GitHub (and MyST's heading anchors) give a Markdown heading."""
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def check_readme_links(source: Path) -> int:
    """README.md is read on the forge, not in the site: its relative links
    must lead to files, and their #anchors to headings there."""
    readme = source / "README.md"
    count = 0
    for target in re.findall(r"\]\(([^)\s]+)\)", readme.read_text(encoding="utf-8")):
        parts = urlsplit(target)
        if parts.scheme or parts.netloc:
            continue
        count += 1
        path = (source / parts.path) if parts.path else readme
        if not path.exists():
            problem("links", "README.md -> %s: no such file" % target)
        elif parts.fragment:
            headings = re.findall(r"^#+ (.+)$", path.read_text(encoding="utf-8"), re.M)
            if parts.fragment not in {github_anchor(h) for h in headings}:
                problem("links", "README.md -> %s: no heading for #%s" % (target, parts.fragment))
    return count


# ---- options -----------------------------------------------------------------------

_OPTION = re.compile(r"--[a-z][a-z0-9-]*")


def tool_options(tools: Path) -> Dict[str, Set[str]]:
    """Every long option each tool's --help (and each kinetra subcommand's) lists."""
    found: Dict[str, Set[str]] = {}
    for name, exe in (("kinetra", "kinetra"), ("kinetra-sim", "kinetra-sim"),
                      ("kinetra-spy", "spy/kinetra-spy")):
        helps = [run_help([str(tools / exe), "--help"])]
        if name == "kinetra":
            subcommands = re.findall(r"^  ([a-z][a-z-]*)\s{2,}", helps[0].split("Subcommands:")[1],
                                     re.M)
            if not subcommands:
                problem("options", "kinetra --help lists no subcommands")
            helps += [run_help([str(tools / exe), sub, "--help"]) for sub in subcommands]
        found[name] = {o for text in helps for o in _OPTION.findall(text)}
    # Options CLI11 hides from --help, named in the docs on purpose.
    found["kinetra"].add("--root")
    return found


def run_help(command: List[str]) -> str:
    done = subprocess.run(command, capture_output=True, text=True, timeout=30)
    if done.returncode != 0:
        problem("options", "%s failed (%d)" % (" ".join(command), done.returncode))
    return done.stdout


def doc_files(source: Path) -> Iterator[Path]:
    yield source / "README.md"
    for path in sorted((source / "docs").rglob("*")):
        if path.suffix in (".md", ".h2m") and "_build" not in path.parts:
            yield path
    for binding in ("python", "dotnet"):
        yield source / "bindings" / binding / "README.md"


# A tool's name where it is run: at the start of a command, after a path, a
# pipe or a shell operator, never inside another word ("kinetra-sim.exe" is
# the simulator, "kinetra.lua" is no command).
_INVOCATION = re.compile(
    r"(?:^|[\s`/\\(|;&$=\"'])(kinetra-sim|kinetra-spy|kinetra)(?:\.exe)?(?=[\s`]|$)")
# Programs whose own options the tools' pages show.
_OTHER_PROGRAM = re.compile(r"\b(?:socat|wireshark|tshark|cmake|ctest|python3?|pip|dotnet)\b")
_COMMAND_END = re.compile(r"[`|;&#)]|\s{2,}|\s(?:and|or|then|with|to|on)\s")


def check_options(source: Path, options: Dict[str, Set[str]]) -> int:
    count = 0
    for path in doc_files(source):
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            for match in _INVOCATION.finditer(line):
                tool = match.group(1)
                rest = _COMMAND_END.split(line[match.end():], maxsplit=1)[0]
                for option in _OPTION.findall(rest):
                    count += 1
                    if option not in options[tool]:
                        problem("options", "%s:%d: %s has no option %s" % (
                            path.relative_to(source), number, tool, option))
    # A tool's reference page: every option on it (tables, code and prose
    # alike) is one of that tool's, except on a line that runs another tool
    # (checked above) or another program.
    for tool in options:
        page = source / "docs" / "reference" / (tool + ".md")
        for number, line in enumerate(page.read_text(encoding="utf-8").splitlines(), 1):
            runs = {m.group(1) for m in _INVOCATION.finditer(line)}
            if runs - {tool} or _OTHER_PROGRAM.search(line):
                continue
            for option in _OPTION.findall(line):
                count += 1
                if option not in options[tool]:
                    problem("options", "%s:%d: %s has no option %s" % (
                        page.relative_to(source), number, tool, option))
    return count


# ---- environment variables and CMake options ---------------------------------------------


def code_text(source: Path) -> str:
    """Every file of the code that could read a KINETRA_* name (not the docs)."""
    texts = []
    for folder in ("src", "tools", "bindings", "tests", "cmake", "fuzz", "bench", "scripts"):
        for path in (source / folder).rglob("*"):
            if path.is_file() and path.suffix not in (".md",) and path.name != "check_docs.py":
                try:
                    texts.append(path.read_text(encoding="utf-8"))
                except UnicodeDecodeError:
                    pass
    texts.append((source / "CMakeLists.txt").read_text(encoding="utf-8"))
    return "\n".join(texts)


def check_env(source: Path, code: str) -> int:
    named: Set[Tuple[str, str]] = set()
    for path in doc_files(source):
        for name in re.findall(r"\bKINETRA_[A-Z0-9_]*[A-Z0-9]\b", path.read_text(encoding="utf-8")):
            named.add((name, str(path.relative_to(source))))
    for name, where in sorted(named):
        if not re.search(r"\b%s\b" % name, code):
            problem("env", "%s names %s, which no code uses" % (where, name))
    return len(named)


def check_cmake_options(source: Path, code: str) -> int:
    page = source / "docs" / "reference" / "cmake-options.md"
    rows = re.findall(r"^\| `([A-Z][A-Z0-9_]+)` \|", page.read_text(encoding="utf-8"), re.M)
    if not rows:
        problem("cmake", "%s lists no options" % page.relative_to(source))
    for name in rows:
        declared = re.search(r"option\(\s*%s\b|set\(\s*%s\b[^)]*\bCACHE\b" % (name, name), code)
        if name != "BUILD_TESTING" and not declared:
            problem("cmake", "%s: %s is declared by no option() or cache set()" % (
                page.relative_to(source), name))
    return len(rows)


# ---- package paths -----------------------------------------------------------------


def manifest_paths(source: Path) -> Set[str]:
    """Every file of every package, as a path below the install prefix."""
    paths: Set[str] = set()
    for manifest in (source / "tests" / "package" / "manifests").glob("*.txt"):
        for line in manifest.read_text(encoding="utf-8").splitlines():
            path = line.split(" -> ")[0].strip()
            path = re.sub(r"^\./usr/|^Kinetra-@VERSION@-[A-Za-z0-9]+/", "", path)
            paths.add(path)
    return paths


def check_paths(source: Path) -> int:
    shipped = manifest_paths(source)
    count = 0
    pages = [source / "docs" / "howto" / "install.md", source / "docs" / "package-readme.md"]
    for page in pages:
        text = page.read_text(encoding="utf-8")
        for token in re.findall(r"`((?:bin|lib|include|share)[\\/][^`\s]*)`", text):
            count += 1
            path = token.replace("\\", "/").rstrip("/")
            path = re.sub(r"^share/doc/Kinetra/(?=examples|README|LICENSE|CHANGELOG)",
                          "share/doc/Kinetra/", path)
            if not any(p == path or p.startswith(path + "/") for p in shipped):
                problem("paths", "%s names %s, which no package manifest holds" % (
                    page.relative_to(source), token))
    return count


# ---- the README's quick start ------------------------------------------------------


def check_apt_packages(source: Path, command: str, packages: List[str]) -> None:
    """Each package is one CI installs (scripts/packages/) and is installed here."""
    listed = set()
    for path in (source / "scripts" / "packages").glob("*.txt"):
        listed.update(re.sub(r"#.*", "", path.read_text(encoding="utf-8")).split())
    installed = subprocess.run(["dpkg-query", "-W", "-f", "${Package} ${Status}\\n"] + packages,
                               capture_output=True, text=True).stdout
    for package in packages:
        if package not in listed:
            problem("quickstart", "%s: %s is in no scripts/packages list" % (command, package))
        if not re.search(r"^%s .*install ok installed$" % re.escape(package), installed, re.M):
            problem("quickstart", "%s: %s is not installed here" % (command, package))


def check_quickstart(source: Path) -> int:
    readme = (source / "README.md").read_text(encoding="utf-8")
    section = re.search(r"^## Quick start\n(.*?)^## ", readme, re.M | re.S)
    if not section:
        problem("quickstart", "README.md has no '## Quick start' section")
        return 0
    block = re.search(r"```sh\n(.*?)```", section.group(1), re.S)
    if not block:
        problem("quickstart", "the quick start has no sh block")
        return 0
    script = re.sub(r"\\\n", " ", block.group(1))
    commands = [c.strip() for line in script.splitlines() if not line.lstrip().startswith("#")
                for c in re.split(r"&&|;", line) if c.strip()]
    presets = subprocess.run(["cmake", "--list-presets=all"], cwd=source, capture_output=True,
                             text=True).stdout
    for command in commands:
        words = command.split()
        program = words[0]
        if program.startswith((".", "build/", "scripts/")):
            target = source / program
            built = program.startswith("build/")
            if built:  # a tool the release build makes: its target must exist
                name = Path(program).name
                if not re.search(r"add_executable\(\s*%s\b" % re.escape(name), code_text(source)):
                    problem("quickstart", "%s: no CMake target %s" % (command, name))
            elif not (target.is_file() and os.access(target, os.X_OK)):
                problem("quickstart", "%s: %s is no executable file" % (command, program))
            if built and len(words) > 1 and Path(program).name == "kinetra":
                if not re.search(r"^  %s\s" % re.escape(words[1]),
                                 run_help([str(source / program), "--help"]), re.M):
                    problem("quickstart", "%s: kinetra has no subcommand %s" % (command, words[1]))
        elif shutil.which(program) is None:
            problem("quickstart", "%s: no program %s on this machine" % (command, program))
        for preset in re.findall(r"--preset[= ](\S+)", command):
            if '"%s"' % preset not in presets:
                problem("quickstart", "%s: no CMake preset %s" % (command, preset))
        if program == "apt-get" and "install" in words:
            check_apt_packages(source, command,
                               [w for w in words[words.index("install") + 1:] if w[0] != "-"])
    return len(commands)


def note_undocumented(source: Path, options: Dict[str, Set[str]]) -> None:
    """Says (without failing) which options no docs page names: a new option
    should get a line on its tool's reference page."""
    text = "\n".join(p.read_text(encoding="utf-8") for p in doc_files(source))
    for tool, names in sorted(options.items()):
        for name in sorted(names - {"--help", "--version", "--root"}):
            if not re.search(re.escape(name) + r"(?![a-z0-9-])", text):
                print("note: %s %s is on no docs page" % (tool, name))


def main() -> int:
    source, site, tools = (Path(a).resolve() for a in sys.argv[1:4])
    code = code_text(source)
    options = tool_options(tools)
    note_undocumented(source, options)
    counts = [
        ("links", check_links(site)),
        ("README links", check_readme_links(source)),
        ("options", check_options(source, options)),
        ("env", check_env(source, code)),
        ("cmake", check_cmake_options(source, code)),
        ("paths", check_paths(source)),
        ("quickstart", check_quickstart(source)),
    ]
    for problem_text in problems:
        print("FAIL " + problem_text)
    print("checked: " + ", ".join("%s %d" % c for c in counts))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
