# The product's layers in src/: each file includes only its own header and the headers of layers below its own,
# so that the include graph runs one way, from main down to the seam; and each function that a header declares is
# defined in that header's own source file, and declared in no other header. Broken copies of src/ show that a
# file reaching up, and a function declared away from its home, do fail.
import pathlib
import re
import shutil

import pytest

SRC = pathlib.Path(__file__).resolve().parents[2] / "src"
# Top to bottom; a layer may include the headers of the layers after it, never those of its own or before it.
LAYERS = [("main",), ("help", "probe"), ("console",), ("console_session", "key_table"), ("platform",)]
# A source file whose home is a header of another name: the seam bound to kernel32.
HOMES = {"platform_win": "platform"}

INCLUDE = re.compile(r'^#include "([^"]+)\.h"', re.M)
# A declaration in a header: a return type, a name and its parameters, ended by ";" on the same line.
DECLARATION = re.compile(r"^\s*(?:\[\[noreturn\]\]\s+)?[\w:]+(?:[\s*&]+[\w:]+)*?[\s*&]+(\w+)\([^;{}]*\);", re.M)
# A definition in a source file: the same at the start of a line, with no ";", and "{" on the next line.
DEFINITION = re.compile(r"^(?:\[\[noreturn\]\]\s+)?[\w:]+(?:[\s*&]+[\w:]+)*?[\s*&]+(?:\w+::)?(\w+)\([^;]*\)\n\{", re.M)


def layer_of(home):
    for depth, layer in enumerate(LAYERS):
        if home in layer:
            return depth
    raise AssertionError(f"src/{home}: in no layer of {LAYERS}")


def home_of(path):
    return HOMES.get(path.stem, path.stem)


def sources(src):
    return sorted(p for p in src.iterdir() if p.suffix in (".h", ".cpp"))


def reaching_up(src):
    """Each include of a header of the file's own layer or one above it, as 'FILE includes HEADER'."""
    found = []
    for path in sources(src):
        home = home_of(path)
        for header in INCLUDE.findall(path.read_text()):
            if header != home and layer_of(header) <= layer_of(home):
                found.append(f"{path.name} includes {header}.h")
    return found


def away_from_home(src):
    """Each function declared in a header but not defined in that header's own source file, or declared in two."""
    defined = {}
    for path in sources(src):
        if path.suffix == ".cpp":
            defined.setdefault(home_of(path), set()).update(DEFINITION.findall(path.read_text()))
    declared_in = {}
    found = []
    for header in (p for p in sources(src) if p.suffix == ".h"):
        for name in DECLARATION.findall(header.read_text()):
            declared_in.setdefault(name, []).append(header.name)
            if name not in defined.get(header.stem, set()):
                found.append(f"{name}, declared in {header.name}, is not defined in its home")
    found += [f"{name} is declared in {', '.join(headers)}" for name, headers in declared_in.items() if len(headers) > 1]
    return found


def test_every_file_includes_only_headers_below_its_own():
    assert reaching_up(SRC) == []


def test_every_declared_function_is_defined_where_its_header_says():
    assert away_from_home(SRC) == []
    # The check reads declarations at all: the session's and the console's are among them.
    assert {"console_set_attribute", "key_pending"} <= set(DECLARATION.findall((SRC / "console_session.h").read_text()) +
                                                         DECLARATION.findall((SRC / "console.h").read_text()))


@pytest.fixture
def broken_src(tmp_path):
    """A copy of src/ to break; FILE, OLD, NEW replaces OLD by NEW in it."""
    copy = tmp_path / "src"
    shutil.copytree(SRC, copy)

    def replace(file, old, new):
        text = (copy / file).read_text()
        assert old in text, f"{old!r} is not in src/{file}"
        (copy / file).write_text(text.replace(old, new, 1))
        return copy

    return replace


def test_a_file_that_reaches_up_fails(broken_src):
    src = broken_src("console_session.cpp", '#include "console_session.h"\n',
                     '#include "console_session.h"\n#include "console.h"\n')
    assert reaching_up(src) == ["console_session.cpp includes console.h"]


@pytest.mark.parametrize("file, old, new, finding", [
    ("console.h", "void console_clear();\n", "void console_clear();\nvoid console_set_attribute(short attribute);\n",
     "console_set_attribute, declared in console.h, is not defined in its home"),
    ("console_session.h", "void console_session_release();\n", "void console_session_release();\nint read_key();\n",
     "read_key, declared in console_session.h, is not defined in its home"),
])
def test_a_function_declared_away_from_its_home_fails(broken_src, file, old, new, finding):
    assert finding in away_from_home(broken_src(file, old, new))
