"""The documents agree with the tree: their links lead somewhere, the reference
of velmora-png lists the options its parser has, the map of the code names
the files there are, and the version is written in pyproject.toml only."""

import importlib.metadata
import os
import re
from pathlib import Path

import pytest

PROJECT = Path(__file__).resolve().parent.parent
DOCS = PROJECT / "docs"
DOCUMENTS = sorted(
    [PROJECT / "README.md", PROJECT / "CONTRIBUTING.md", PROJECT / "CHANGELOG.md"]
    + list(DOCS.glob("*.md"))
)
REFERENCE = DOCS / "velmora-png.md"
CODE_MAP = DOCS / "design.md"
# Where the map of the code must name every file.
MAPPED_FOLDERS = ("module", "python")

LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
# An option as the user types it: -j, --out-dir; not a negative number, the
# dash inside a word (velmora-png) or `-` alone.
OPTION = re.compile(r"(?<![\w-])--?[A-Za-z][\w-]*")
CODE = re.compile(r"```.*?```|`[^`\n]+`", re.DOTALL)
# The command, by its name or as python -m runs it.
COMMAND_NAME = re.compile(r"velmora[-_]png\b")


def name(path):
    return str(path.relative_to(PROJECT))


def anchors(document):
    """The anchors of a document's headings, as GitHub makes them."""
    headings = re.findall(r"^#+\s+(.*?)\s*$", document.read_text(), re.MULTILINE)
    return {
        re.sub(r"[^\w\- ]", "", heading.lower()).strip().replace(" ", "-") for heading in headings
    }


def local_links(document):
    for target in LINK.findall(document.read_text()):
        if not re.match(r"[a-z]+:", target):
            path, _, anchor = target.partition("#")
            yield target, (document.parent / path if path else document).resolve(), anchor


@pytest.mark.parametrize("document", DOCUMENTS, ids=name)
def test_links_lead_to_files_and_headings_that_exist(document):
    broken = [
        target
        for target, path, anchor in local_links(document)
        if not path.exists() or (anchor and anchor not in anchors(path))
    ]
    assert not broken, f"{name(document)} links to what does not exist: {broken}"


def test_readme_leads_to_every_document():
    readme = PROJECT / "README.md"
    linked = {path for _, path, _ in local_links(readme)}
    unlinked = [name(each) for each in DOCUMENTS if each not in linked and each != readme]
    assert not unlinked, f"the README links none of {unlinked}"


def test_version_is_written_in_pyproject_only():
    version = importlib.metadata.version("velmora")
    written = re.compile(rf"(?<![\w.]){re.escape(version)}(?![\w.]*\d)")
    repeated = [
        name(document)
        for document in DOCUMENTS
        if document.name != "CHANGELOG.md" and written.search(document.read_text())
    ]
    assert not repeated, f"version {version} written out in {repeated}: use a glob or a command"
    assert written.search((PROJECT / "CHANGELOG.md").read_text()), "the changelog lacks it"


def mapped_files():
    for folder in MAPPED_FOLDERS:
        for root, folders, files in os.walk(PROJECT / folder):
            folders[:] = [
                each for each in folders if each != "__pycache__" and not each.endswith(".egg-info")
            ]
            yield from (name(Path(root) / file) for file in files)


def test_code_map_names_every_file_and_no_other():
    text = CODE_MAP.read_text()
    files = set(mapped_files())
    named = set(re.findall(rf"`((?:{'|'.join(MAPPED_FOLDERS)})/[^`\s]+)`", text))
    assert sorted(files - named) == [], f"{name(CODE_MAP)} does not name these files"
    assert sorted(named - files) == [], f"{name(CODE_MAP)} names files that do not exist"


def section(text, heading):
    """The lines under a level-2 heading, up to the next one."""
    start = text.index(f"\n## {heading}\n")
    end = text.find("\n## ", start + 1)
    return text[start : end if end >= 0 else len(text)]


def parser_options(capsys, monkeypatch):
    """Every option string velmora-png's parser has, from its --help: each
    option's line there starts with its option strings."""
    monkeypatch.setenv("COLUMNS", "1000")  # no help text wrapped to a line's start
    pytest.importorskip("numpy", reason="velmora-png needs NumPy")
    pytest.importorskip("PIL", reason="velmora-png needs Pillow")
    from velmora_png import cli

    with pytest.raises(SystemExit) as stop:
        cli.main(["--help"])
    assert stop.value.code == 0
    lines = re.findall(r"^ +(-.*?)(?:  |$)", capsys.readouterr().out, re.MULTILINE)
    return set(OPTION.findall(" ".join(lines)))


def test_reference_lists_every_option_of_the_parser(capsys, monkeypatch):
    options = parser_options(capsys, monkeypatch)
    table = section(REFERENCE.read_text(), "Options")
    first_cells = re.findall(r"^\|([^|]*)\|", table, re.MULTILINE)
    listed = set(OPTION.findall(" ".join(" ".join(CODE.findall(cell)) for cell in first_cells)))
    assert options >= {"--help", "--near", "--far", "--window-depth"}
    assert sorted(options - listed) == [], "options missing from the reference's table"
    assert sorted(listed - options) == [], "options in the reference's table the parser lacks"


@pytest.mark.parametrize("document", DOCUMENTS, ids=name)
def test_documents_use_only_options_velmora_png_has(document, capsys, monkeypatch):
    options = parser_options(capsys, monkeypatch)
    used = set()
    for code in CODE.findall(document.read_text()):
        for line in code.splitlines():
            if COMMAND_NAME.search(line) or document == REFERENCE:
                used.update(OPTION.findall(COMMAND_NAME.split(line, 1)[-1]))
    assert sorted(used - options) == [], f"{name(document)} uses options velmora-png lacks"
