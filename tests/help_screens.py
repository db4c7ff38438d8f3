# The help as a user must see it, from the tests' one copy of its text (tests/data/help_screen.txt): its lines
# and prompts, what a redirected standard output receives, and the screens that the pager draws in a console
# window. Every Python-side test that judges the help takes it from here (tests/conftest.py's help_screen and
# help_pages fixtures); quorbit_check.exe computes the same from the same file on the Windows side.
import dataclasses
import pathlib

DATA = pathlib.Path(__file__).resolve().parent / "data" / "help_screen.txt"

LINES = 40
# The title bar is help line 0 padded to this width; a wider window keeps the cleared attribute after it.
TITLE_WIDTH = 79
TITLE_ATTRIBUTE = 0x4F
BODY_ATTRIBUTE = 0x07
END_PROMPT_ATTRIBUTE = 0x70
# The page height with standard output not a console: the window's rows are then 0, less 2.
REDIRECTED_PAGE_HEIGHT = -2


def read_texts(path=DATA):
    """{"line": [help lines 1 to 39], "more": ..., "end": ..., "title": ...}, each as bytes, exactly as the tool
    writes it before its line end; the title with "{version}" where the build's version goes."""
    texts = {"line": []}
    for entry in path.read_bytes().splitlines():
        if entry.startswith(b"#") or b"|" not in entry:
            continue
        key, text = entry.split(b"|", 1)
        if key == b"line":
            texts["line"].append(text)
        else:
            texts[key.decode()] = text
    assert len(texts["line"]) == LINES - 1, f"{path} has {len(texts['line'])} help lines, want {LINES - 1}"
    return texts


def runs(*parts):
    """Run-length attributes from (attribute, count) pairs, as a console reads back: neighbours of one attribute
    merged, empty runs left out."""
    merged = []
    for attribute, count in parts:
        if count <= 0:
            continue
        if merged and merged[-1][0] == attribute:
            merged[-1] = (attribute, merged[-1][1] + count)
        else:
            merged.append((attribute, count))
    return tuple(merged)


def described(row_runs):
    """Runs as console_dump.exe writes them: "4F:79 07:1"."""
    return " ".join(f"{attribute:02X}:{count}" for attribute, count in row_runs)


@dataclasses.dataclass(frozen=True)
class Screen:
    """A console window as it should read back: each row's text (padded to the width) and attribute runs, the
    cursor (column, row; 0-based in the window), the attribute that new text gets, and, where the pager cleared
    the whole buffer, the attribute that every row below the window must be blank in."""
    rows: tuple
    cursor: tuple
    attribute: int
    cleared_below: int = None

    @property
    def width(self):
        return len(self.rows[0][0])


class Pages:
    """The help's output and screens in a window of WIDTH x HEIGHT, by the pager's rules: a page height of
    min(40, rows - 2), a More prompt after each line i > 0 with (i + 1) a multiple of it, the End prompt after
    line 39. The title carries VERSION (the build's version.txt)."""

    def __init__(self, texts, version, width=80, height=25):
        title = texts["title"].replace(b"{version}", version.encode())
        self.lines = [title] + list(texts["line"])
        self.more = texts["more"]
        self.end = texts["end"]
        self.width, self.height = width, height
        self.page = min(LINES, height - 2)

    @staticmethod
    def more_prompts(page_height):
        """The lines after which the pager holds a More prompt (never line 0)."""
        return [line for line in range(1, LINES) if (line + 1) % page_height == 0]

    def redirected_output(self, through=None):
        """What a redirected standard output holds after one pass of the help: lines 1 to 39, each with CR CR LF
        (its own CR, then the line feed that text mode writes as CR LF), and the End prompt, which has no line
        end. With THROUGH, only lines 1 to THROUGH: what a More prompt after that line has seen written."""
        lines = self.lines[1:] if through is None else self.lines[1:through + 1]
        text = b"".join(line + b"\r\r\n" for line in lines)
        return text + self.end if through is None else text

    def _row(self, text, attribute, rest):
        return text.ljust(self.width), runs((attribute, len(text)), (rest, self.width - len(text)))

    def _blank(self, attribute):
        return self._row(b"", attribute, attribute)

    def first_screen(self, cleared):
        """The first page on a screen cleared in CLEARED: the title bar, lines 1 to page - 1, the More prompt with
        the cursor after it, waiting in the body attribute."""
        title = self.lines[0].ljust(TITLE_WIDTH)
        rows = [(title.ljust(self.width), runs((TITLE_ATTRIBUTE, TITLE_WIDTH), (cleared, self.width - TITLE_WIDTH)))]
        rows += [self._row(line, BODY_ATTRIBUTE, cleared) for line in self.lines[1:self.page]]
        rows.append(self._row(self.more, BODY_ATTRIBUTE, cleared))
        rows += [self._blank(cleared)] * (self.height - len(rows))
        return Screen(tuple(rows), (len(self.more), self.page), BODY_ATTRIBUTE, cleared)

    def second_screen(self):
        """After Page Down (or End) at the first More prompt of a help that takes two pages: a screen cleared in
        the body attribute with lines page to 39 and the End prompt in its own colours, the cursor after it,
        waiting in the body attribute again."""
        assert LINES - self.page < self.page < LINES, \
            f"a window of {self.height} rows does not show the help on two pages (page height {self.page})"
        rows = [self._row(line, BODY_ATTRIBUTE, BODY_ATTRIBUTE) for line in self.lines[self.page:]]
        rows.append(self._row(self.end, END_PROMPT_ATTRIBUTE, BODY_ATTRIBUTE))
        prompt_row = len(rows) - 1
        rows += [self._blank(BODY_ATTRIBUTE)] * (self.height - len(rows))
        return Screen(tuple(rows), (len(self.end), prompt_row), BODY_ATTRIBUTE, BODY_ATTRIBUTE)

    @staticmethod
    def left_at_more(screen, attribute):
        """What ESC at the More prompt of SCREEN leaves: the prompt, the cursor at the start of its row, and new
        text in ATTRIBUTE, the console's own again."""
        return dataclasses.replace(screen, cursor=(0, screen.cursor[1]), attribute=attribute, cleared_below=None)

    @staticmethod
    def left_at_end(screen, attribute):
        """What ESC at the End prompt of SCREEN leaves: the cursor one row above the prompt, just after its text,
        and new text in ATTRIBUTE."""
        column, row = screen.cursor
        return dataclasses.replace(screen, cursor=(column, max(0, row - 1)), attribute=attribute, cleared_below=None)

    def redirected_console(self, text, cells, prompts=None):
        """The console of a help whose standard output is redirected, in a console whose new text gets TEXT and
        whose cells are CELLS: nothing cleared and no colour changed (those calls act on the redirected output),
        the title bar, and one More prompt a row, as the cursor moves act there too. With PROMPTS, the help waits
        at that many-th prompt; without, every prompt has had its key and the cursor stands below the last."""
        count = len(self.more_prompts(REDIRECTED_PAGE_HEIGHT)) if prompts is None else prompts
        title = self.lines[0].ljust(TITLE_WIDTH)
        rows = [(title.ljust(self.width), runs((text, TITLE_WIDTH), (cells, self.width - TITLE_WIDTH)))]
        rows += [self._row(self.more, text, cells)] * count
        rows += [self._blank(cells)] * (self.height - len(rows))
        cursor = (0, count + 1) if prompts is None else (len(self.more), count)
        return Screen(tuple(rows), cursor, text)
