"""CONTRIBUTING.md sends its reader to files, folders, functions, tests and
make targets by name: every one of them exists, where the guide says it is.

Each span in backquotes, and each path the prose writes out, is read as one of

- a path (it holds a "/" or ends in a source file's suffix): it exists, from
  the repository root when its first folder is a top-level one, else anywhere
  in the tree; build/ is what the build makes, and a suffix alone (`.cc`)
  names no file;
- a make command: its targets are the Makefile's and its VAR=value variables
  are named there (the make lines of the fenced blocks too);
- another command (a program, a space, arguments): the program is named in the
  tree;
- a GoogleTest name, Suite.Name or Suite.*: a TEST of that suite and name;
- VAR=value: the variable is a name;
- any other name: found in the file it belongs to. That is the path whose
  parenthesis it stands in ("`statistics.cc` (`with_ordinal`)"), else the path
  in a parenthesis or after "in" or "of" right behind it ("`kFamilies` in
  `ops_table.cc`"), else one of the paths its sentence names; where the
  sentence names none, anywhere in the tree.

In a path or a name, <placeholder> and * stand for any name. NOT_NAMES holds
the few spans that are none of these. The table of the source layout is
test_readme.py's to check."""

import os
import re
import shlex
from functools import cache
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
GUIDE = ROOT / "CONTRIBUTING.md"
if not (GUIDE.is_file() and (ROOT / "Makefile").is_file()):
    pytest.skip("the guide's names are checked in a source tree, and none is beside these tests",
                allow_module_level=True)

# Spans that name nothing, each with the reason.
NOT_NAMES = {
    "t.rows[BOOL].min_i64 = bool_min;": "the shape of a registration line; no family fills BOOL's minimum",
    "bool_min": "the name a BOOL minimum takes; BOOL has none yet",
    "bool_max": "the name a BOOL maximum takes; BOOL has none yet",
    "bool_aggregates.cc": "the file a BOOL aggregate starts; BOOL has none yet",
    "bool_aggregates_test.cc": "the test file a BOOL aggregate starts; BOOL has none yet",
    "bench/kernels/bool_aggregates.cc": "the file a BOOL aggregate's cases start; BOOL has none yet",
    "git status": "git's own command, which the tree need not name",
}

SOURCE_SUFFIX = r"\.(?:cc|h|inc|py|pyi|md|sh|cmake|in|toml|txt|vinlo)"
FENCE = re.compile(r"^```.*?^```$", re.S | re.M)
SPAN = re.compile(r"`([^`]+)`")
GTEST = re.compile(r"([A-Z*][\w*]*)\.([A-Z*][\w*]*)")
COMMAND = re.compile(r"([A-Za-z_][\w.-]*) ")
SETTING = re.compile(r"([A-Z][A-Z0-9_]*)=\S*")
PROSE_PATH = re.compile(rf"(?<![\w/.`])(?:[\w.-]+/)+[\w.-]+{SOURCE_SUFFIX}\b|\b[\w-]+\.md\b")
SENTENCE_END = re.compile(r"(?<=[.!?])\s")
SELF = Path(__file__).resolve().relative_to(ROOT).as_posix()


@cache
def tree():
    """Every file and folder of the source tree (a folder with a trailing /),
    relative to the root, and the text of each file but the guide and this one.
    The build folder and hidden files and folders (but .ci) are not the
    source: a worktree's .git file would name git."""
    paths, texts = [], {}
    for folder, dirs, files in os.walk(ROOT):
        rel = Path(folder).relative_to(ROOT)
        dirs[:] = sorted(d for d in dirs if d != "__pycache__" and (d == ".ci" or not d.startswith("."))
                         and not (folder == str(ROOT) and d == "build"))
        paths += [(rel / d).as_posix() + "/" for d in dirs]
        for f in files:
            if f.startswith("."):
                continue
            path = (rel / f).as_posix()
            paths.append(path)
            if path not in ("CONTRIBUTING.md", SELF):
                texts[path] = (Path(folder) / f).read_text(encoding="utf-8", errors="ignore")
    return paths, texts


def wildcard(text, any_name):
    """text as a regex in which each <placeholder> and * is any_name."""
    return "".join(any_name if p == "*" or p.startswith("<") else re.escape(p)
                   for p in re.split(r"(<[^<>]*>|\*)", text))


def is_path(token):
    return not token.startswith("$") and " " not in token and (
        "/" in token or re.fullmatch(rf"[\w.*<>-]+{SOURCE_SUFFIX}", token) is not None)


@cache
def paths_matching(token):
    """The tree's paths that a path of the guide names."""
    rooted = "/" in token and (ROOT / token.split("/")[0]).exists()
    regex = re.compile(("^" if rooted else "(?:^|/)") + wildcard(token, "[^/]*") + "$")
    return [p for p in tree()[0] if regex.search(p)]


def texts_under(paths):
    """The texts of the files among paths and in the folders among them."""
    return {p: t for p, t in tree()[1].items()
            if any(p == q or (q.endswith("/") and p.startswith(q)) for q in paths)}


def name_regex(token):
    if m := GTEST.fullmatch(token):
        suite, test = (wildcard(g, r"\w*") for g in m.groups())
        return rf"\b(?:TYPED_)?TEST(?:_F|_P)?\(\s*{suite}\s*,\s*{test}\s*\)"
    name = re.sub(r"\(.*\)$", "", token)  # a call's arguments
    # A qualified name is also found by its last part (kit::all_cases inside
    # `namespace kit`).
    names = [name] + ([name.rsplit("::", 1)[1]] if "::" in name else [])
    return "|".join(("(?<!\\w)" if re.match(r"\w", n) else "") + wildcard(n, r"\w*")
                    + ("(?!\\w)" if re.search(r"\w$", n) else "") for n in names)


def make_problems(command, makefile):
    targets = {t for line in re.findall(r"^([\w-]+(?: [\w-]+)*):", makefile, re.M) for t in line.split()}
    problems = []
    for word in shlex.split(command)[1:]:
        if "=" in word:
            variable = word.split("=")[0]
            if not re.search(rf"\b{re.escape(variable)}\b", makefile):
                problems.append(f"the Makefile has no variable {variable}")
        elif not word.startswith("-") and word not in targets:
            problems.append(f"the Makefile has no target {word}")
    return problems


def blocks(text):
    """(offset, text) of each paragraph, list item and table of the prose,
    the fenced blocks blanked out."""
    prose = FENCE.sub(lambda m: re.sub(r"[^\n]", " ", m.group()), text)
    starts = [m.start() for m in re.finditer(r"^(?:\s*\n|[-*] |\d+\. |#)", prose, re.M)] + [len(prose)]
    return [(a, prose[a:b]) for a, b in zip(starts, starts[1:]) if prose[a:b].strip()]


def names_with_scope(block):
    """(offset, token, scope) of each span and prose path of a block, where
    scope is the paths a name there is looked for in (empty: anywhere)."""
    spans = list(SPAN.finditer(block))
    tokens = [" ".join(m.group(1).split()) for m in spans]
    # gaps[i] is the prose before span i (the last one after every span).
    bounds = [0] + [x for m in spans for x in m.span()] + [len(block)]
    gaps = [block[bounds[k]:bounds[k + 1]] for k in range(0, len(bounds), 2)]
    sentence, owner = [], []  # per span: its sentence, the span owning its parenthesis
    sentence_paths = [[]]
    stack = []
    out = [(bounds[2 * i] + m.start(), m.group(), []) for i, gap in enumerate(gaps) for m in PROSE_PATH.finditer(gap)]
    for i, gap in enumerate(gaps):
        for j, ch in enumerate(gap):
            if ch == "(":
                stack.append(i - 1 if i > 0 and not gap[:j].strip() else None)
            elif ch == ")" and stack:
                stack.pop()
        for k, piece in enumerate(SENTENCE_END.split(gap)):
            if k:
                sentence_paths.append([])
            sentence_paths[-1] += PROSE_PATH.findall(piece)
        if i < len(spans):
            sentence.append(len(sentence_paths) - 1)
            owner.append(stack[-1] if stack else None)
            if is_path(tokens[i]):
                sentence_paths[-1].append(tokens[i])
    for i, m in enumerate(spans):
        if owner[i] is not None and is_path(tokens[owner[i]]):
            scope = [tokens[owner[i]]]
        elif i + 1 < len(spans) and re.fullmatch(r"\s*(?:\(|in|of)\s*", gaps[i + 1]) and is_path(tokens[i + 1]):
            scope = [tokens[i + 1]]
        else:
            scope = sentence_paths[sentence[i]]
        out.append((m.start(), tokens[i], scope))
    return out


def problems(text):
    """What the guide's text names that is not where it says, a line each."""
    makefile = (ROOT / "Makefile").read_text()
    found = []

    def report(offset, token, what):
        found.append(f"CONTRIBUTING.md line {text.count(chr(10), 0, offset) + 1}: `{token}` {what}")

    for fence in FENCE.finditer(text):
        for line in re.finditer(r"^make .*", fence.group(), re.M):
            command = line.group().split("#")[0].strip()
            for p in make_problems(command, makefile):
                report(fence.start() + line.start(), command, p)
    for start, block in blocks(text):
        for offset, token, scope in sorted(names_with_scope(block)):
            where = start + offset
            if token in NOT_NAMES or re.fullmatch(r"\.\w+", token):
                continue
            if token.startswith("make "):
                for p in make_problems(token, makefile):
                    report(where, token, p)
            elif is_path(token):
                if not token.startswith("build/") and not paths_matching(token):
                    report(where, token, "names no file or folder of the source tree")
            else:
                if m := COMMAND.match(token):
                    token, scope = m.group(1), []
                elif m := SETTING.fullmatch(token):
                    token = m.group(1)
                files = [p for path in scope if not path.startswith("build/") for p in paths_matching(path)]
                regex = re.compile(name_regex(token))
                if not any(regex.search(t) for t in (texts_under(files) if files else tree()[1]).values()):
                    report(where, token, "is not in " + (", ".join(scope) if files else "the source tree"))
    return found


def test_every_name_of_the_guide_is_where_it_says():
    guide = GUIDE.read_text()
    found = problems(guide)
    assert not found, "\n".join(["names of the guide that are not where it says:"] + found)
    # A span that leaves the guide leaves NOT_NAMES too.
    assert [n for n in NOT_NAMES if f"`{n}`" not in guide] == []


@pytest.mark.parametrize("text, problem", [
    ("A file, `tests/python/no_such_test.py`.",
     "`tests/python/no_such_test.py` names no file or folder of the source tree"),
    ("As tests/cpp/no_such_folder/run.sh says.",
     "`tests/cpp/no_such_folder/run.sh` names no file or folder of the source tree"),
    ("`make test-releases JOBS=3` runs them.", "`make test-releases JOBS=3` the Makefile has no target test-releases"),
    # The name is in statistics.cc, not in the file it is given to.
    ("`vinlo/src/write/value_order.cc` (`integer_key_width`, `is_ordinal_string_type`).",
     "`is_ordinal_string_type` is not in vinlo/src/write/value_order.cc"),
    ("`kFamilies` in `tolvek/core/row_hash.cc`, with its include.", "`kFamilies` is not in tolvek/core/row_hash.cc"),
    ("`Int64Table.NoSuchTest` (`int64_table_test.cc`).", "`Int64Table.NoSuchTest` is not in int64_table_test.cc"),
    ("The kit, `kit::no_such_helper`, is shared.", "`kit::no_such_helper` is not in the source tree"),
    # The file of another sentence does not count.
    ("See `tests/cpp/kernels/narrow_table_test.cc`. Then `NarrowTable.*` and `tests/cpp/kernels/kit.h`.",
     "`NarrowTable.*` is not in tests/cpp/kernels/kit.h"),
])
def test_a_broken_name_is_reported_with_its_place(text, problem):
    assert problems("Heading\n\n" + text + "\n") == [f"CONTRIBUTING.md line 3: {problem}"]
