#!/usr/bin/env python3
"""Holds the README to being a map and the docs to their links.

The README stays small and keeps the two quick-start commands that CI and every new user
run; every relative link and image in the README and the docs names a file that exists, and
an #anchor a heading that exists there; each table marked for generation from the code
(<!-- table:NAME --> ... <!-- end table -->) and each block a test runs (<!-- NAME --> before
a fence) lives in one place only; the result-code table agrees with the exit-code table;
with --station, the exit-code table with the exit statuses the station's --help lists; with
--tables, both tables are what the code's tables print (PROGRAM: the code_tables tool of the
build), and with --write as well they are rewritten from it instead.

Usage: check_docs.py SOURCE_DIR [--station PROGRAM] [--tables PROGRAM [--write]]
(exit 0 when all holds, 1 listing every fault)
"""

import argparse
import re
import subprocess
import sys
from pathlib import Path

README_LIMIT = 10_000  # bytes: a map, not the manual
QUICK_START = [
    "./run.sh      # install what building and running need, build the tool, the station and"
    " the simulator, start the tool",
    "./test.sh     # install what the tests need too, build, run every test (normal and"
    " sanitizer builds, the Debian packages, a Release build with Clang, a short fuzz run)",
]
# The tables written from the code's own tables (code_tables), and where they live.
GENERATED_TABLES = {"exit-codes": "docs/station.md", "result-codes": "docs/station.md"}

FENCE = re.compile(r"^\s*(```|~~~)")
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")
LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\]]*\])*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
CODE_SPAN = re.compile(r"(`+)(?:(?!\1).)+?\1")
TABLE_START = re.compile(r"^<!-- table:([a-z0-9-]+) -->$")
TABLE_END = "<!-- end table -->"
BLOCK_MARK = re.compile(r"^<!-- ([a-z0-9 ]+) -->$")


def prose_lines(text):
    """(line number, line) of the lines outside fenced code blocks."""
    fenced = False
    for number, line in enumerate(text.split("\n"), 1):
        if FENCE.match(line):
            fenced = not fenced
            continue
        if not fenced:
            yield number, line


def slug(heading):
    """The anchor GitHub gives a heading: lower case, code marks and punctuation dropped,
    blanks as hyphens."""
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", heading).replace("`", "")
    text = re.sub(r"[^\w\- ]", "", text.lower())
    return text.replace(" ", "-")


def anchors(text):
    seen = {}
    result = set()
    for _, line in prose_lines(text):
        match = HEADING.match(line)
        if not match:
            continue
        base = slug(match.group(2))
        count = seen.get(base, 0)
        seen[base] = count + 1
        result.add(base if count == 0 else f"{base}-{count}")
    return result


class Checker:
    def __init__(self, top):
        self.top = top.resolve()
        self.faults = []
        self.anchor_cache = {}

    def fault(self, path, line, message):
        self.faults.append(f"{path.relative_to(self.top)}:{line}: {message}")

    def anchors_of(self, path):
        if path not in self.anchor_cache:
            self.anchor_cache[path] = anchors(path.read_text(encoding="utf-8"))
        return self.anchor_cache[path]

    def check_readme(self):
        readme = self.top / "README.md"
        size = readme.stat().st_size
        if size >= README_LIMIT:
            self.fault(readme, 1, f"{size} bytes: the README is a map, keep it under "
                       f"{README_LIMIT} and move the rest into docs/")
        text = readme.read_text(encoding="utf-8")
        start = text.find("## Quick start")
        section = text[start:text.find("\n## ", start + 1)] if start >= 0 else ""
        if start < 0:
            self.fault(readme, 1, "no '## Quick start' section")
        lines = section.split("\n")
        for command in QUICK_START:
            if command not in lines:
                self.fault(readme, 1, f"the quick start lacks, byte for byte: {command}")
            elif not (self.top / command.split()[0]).is_file():
                self.fault(readme, 1, f"the quick start runs {command.split()[0]}, "
                           "which is not in the tree")

    def check_links(self, path):
        text = path.read_text(encoding="utf-8")
        for number, line in prose_lines(text):
            for match in LINK.finditer(CODE_SPAN.sub("", line)):
                self.check_link(path, number, match.group(1))

    def check_link(self, path, number, target):
        if re.match(r"^[a-z][a-z0-9+.-]*:", target):
            return  # an address beyond the tree
        file_part, _, anchor = target.partition("#")
        linked = (path.parent / file_part).resolve() if file_part else path
        if self.top not in linked.parents and linked != self.top:
            self.fault(path, number, f"{target} points outside the tree")
            return
        if not linked.exists():
            self.fault(path, number, f"{target}: {linked.relative_to(self.top)} does not exist")
            return
        if not anchor:
            return
        if linked.suffix != ".md":
            self.fault(path, number, f"{target}: an anchor into a file that is not Markdown")
        elif anchor not in self.anchors_of(linked):
            self.fault(path, number, f"{target}: {linked.relative_to(self.top)} has no "
                       f"heading #{anchor}")

    def check_markers(self, docs):
        tables = {}
        blocks = {}
        for path in docs:
            lines = path.read_text(encoding="utf-8").split("\n")
            for number, line in enumerate(lines, 1):
                stripped = line.strip()
                table = TABLE_START.match(stripped)
                if table:
                    tables.setdefault(table.group(1), []).append((path, number))
                    self.check_table_body(path, number, lines)
                    continue
                bare = CODE_SPAN.sub("", line)  # a marker named in the text is no marker
                if "<!-- table:" in bare or (TABLE_END in bare and stripped != TABLE_END):
                    self.fault(path, number, "a table marker must stand alone on its line")
                block = BLOCK_MARK.match(stripped)
                if block and stripped != TABLE_END:
                    blocks.setdefault(block.group(1), []).append((path, number))
        for name, places in list(tables.items()) + list(blocks.items()):
            for path, number in places[1:]:
                self.fault(path, number, f"'{name}' is also at "
                           f"{places[0][0].relative_to(self.top)}:{places[0][1]}: "
                           "keep it in one place and link there")
        for name, where in GENERATED_TABLES.items():
            places = [p.relative_to(self.top).as_posix() for p, _ in tables.get(name, [])]
            if where not in places:
                self.fault(self.top / where, 1, f"the table '{name}' is not marked here")

    def table_rows(self, name):
        """The cells of the rows of the marked table name in its document, header and rule
        left out: (line number, [cells])."""
        path = self.top / GENERATED_TABLES[name]
        lines = path.read_text(encoding="utf-8").split("\n")
        start = lines.index(f"<!-- table:{name} -->") if f"<!-- table:{name} -->" in lines else -1
        rows = []
        for number, line in enumerate(lines[start + 1:], start + 2):
            if start < 0 or not line.startswith("|"):
                break
            cells = [cell.strip() for cell in re.split(r"(?<!\\)\|", line.strip())[1:-1]]
            rows.append((number, cells))
        return path, rows[2:]

    def check_code_tables(self):
        """Each result code's exit status is the one the exit-code table gives it, and every
        code of the exit-code table has its row."""
        exits_path, exit_rows = self.table_rows("exit-codes")
        codes_path, code_rows = self.table_rows("result-codes")
        exit_of = {}
        for _, (status, codes, _meaning) in exit_rows:
            for code in re.findall(r"`([a-z_]+)`", codes):
                exit_of[code] = status
        listed = set()
        for number, (code, status, _meaning) in code_rows:
            word = code.strip("`")
            listed.add(word)
            if exit_of.get(word) != status:
                self.fault(codes_path, number, f"{word} exits {status} here and "
                           f"{exit_of.get(word, 'not at all')} in the exit-code table")
        for word in sorted(set(exit_of) - listed):
            self.fault(codes_path, 1, f"the result-code table lacks {word}")
        return exits_path, exit_rows

    def check_exit_help(self, program):
        """The exit-code table says what the station's --help says, row by row."""
        exits_path, exit_rows = self.table_rows("exit-codes")
        help_text = subprocess.run([program, "--help"], capture_output=True, text=True,
                                   timeout=30, check=True).stdout
        listed = help_text[help_text.find("\nExit status:\n"):].split("\n")[2:]
        helped = {}
        for line in listed:
            match = re.match(r"^ *(\d+)  (?:([a-z_]+(?: or [a-z_]+)*): )?(.*)$", line)
            if match:
                helped[match.group(1)] = (match.group(2) or "", match.group(3))
        documented = set()
        for number, (status, codes, meaning) in exit_rows:
            documented.add(status)
            words = " or ".join(re.findall(r"`([a-z_]+)`", codes))
            if (words, meaning) != helped.get(status, (None, None)):
                self.fault(exits_path, number, f"exit {status}: '{words}: {meaning}' here, "
                           f"'{': '.join(helped.get(status, ('', 'nothing')))}' in --help")
        for status in sorted(set(helped) - documented, key=int):
            self.fault(exits_path, 1, f"exit {status} of --help is not in the table")

    def check_generated(self, program, write):
        """Each generated table stands in its document as the code prints it, markers included;
        with write, the document is made so."""
        printed = subprocess.run([program], capture_output=True, text=True, timeout=30,
                                 check=True).stdout
        blocks = dict(re.findall(r"^<!-- table:([a-z0-9-]+) -->\n(.*?\n)<!-- end table -->$",
                                 printed, re.M | re.S))
        for name, where in GENERATED_TABLES.items():
            path = self.top / where
            text = path.read_text(encoding="utf-8")
            pattern = re.compile(rf"^(<!-- table:{name} -->\n)(.*?\n)(<!-- end table -->)$",
                                 re.M | re.S)
            match = pattern.search(text)
            if name not in blocks or not match:
                self.fault(path, 1, f"the table '{name}' is not in the code's tables or here")
                continue
            if match.group(2) == blocks[name]:
                continue
            if write:
                path.write_text(text[:match.start(2)] + blocks[name] + text[match.end(2):],
                                encoding="utf-8")
                print(f"written: the table '{name}' of {where}")
                continue
            number = text[:match.start(2)].count("\n") + 1
            ours, theirs = match.group(2).split("\n"), blocks[name].split("\n")
            for offset, (doc, code) in enumerate(zip(ours + [""] * len(theirs),
                                                     theirs + [""] * len(ours))):
                if doc != code:
                    self.fault(path, number + offset, f"the table '{name}' has '{doc}' where "
                               f"the code's table has '{code}': run check_docs.py "
                               f"SOURCE_DIR --tables {Path(program).name} --write")
                    break

    def check_table_body(self, path, number, lines):
        """The lines after a table marker are one Markdown table, then the end marker."""
        rows = 0
        for offset, line in enumerate(lines[number:], number + 1):
            if line.strip() == TABLE_END:
                if rows < 3:
                    self.fault(path, number, "a marked table needs a header, a rule and rows")
                return
            if not line.startswith("|"):
                self.fault(path, offset, f"'{line[:40]}' inside a marked table: only table "
                           f"rows until {TABLE_END}")
                return
            rows += 1
        self.fault(path, number, f"the table is not ended by {TABLE_END}")


def main(argv):
    parser = argparse.ArgumentParser(usage=__doc__.strip().split("\n\n")[-1], add_help=False)
    parser.add_argument("top")
    parser.add_argument("--station")
    parser.add_argument("--tables")
    parser.add_argument("--write", action="store_true")
    try:
        args = parser.parse_args(argv[1:])
    except SystemExit:
        return 2
    if args.write and not args.tables:
        print("--write needs --tables PROGRAM", file=sys.stderr)
        return 2
    checker = Checker(Path(args.top))
    top = checker.top
    if args.tables:
        # Rewritten first, so that the checks below read what the code says.
        checker.check_generated(args.tables, args.write)
    docs = [top / "README.md", *sorted((top / "docs").glob("*.md")), top / "tools/sim/README.md"]
    checker.check_readme()
    for path in docs:
        checker.check_links(path)
    checker.check_markers(docs)
    checker.check_code_tables()
    if args.station:
        checker.check_exit_help(args.station)
    if checker.faults:
        print("\n".join(f"FAIL: {fault}" for fault in checker.faults), file=sys.stderr)
        return 1
    print(f"ok: README.md {(top / 'README.md').stat().st_size} bytes; links, anchors and "
          f"markers of {len(docs)} documents hold")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
