"""Checks that every library of the build includes only headers of its own
folder and of the folders of the libraries it depends on.

Arguments: the table hulvo_check_layers() writes (one line per library: its
name, its sources and the folders it may include from, lists comma-separated)
and the source tree. Prints each include that crosses its layers; exits 1 if
there is one."""
import re
import sys
from pathlib import Path

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def includes(root: Path, path: str) -> list[str]:
    return INCLUDE.findall((root / path).read_text())


def main(table: str, root_name: str) -> int:
    root = Path(root_name)
    crossings = []
    for line in Path(table).read_text().splitlines():
        library, sources, folders = line.split(" ")
        allowed = set(folders.split(","))
        seen: set[str] = set()
        pending = [(source, source) for source in sources.split(",")]
        while pending:
            path, via = pending.pop()
            for header in includes(root, path):
                if not (root / header).is_file():
                    continue  # not one of the tree's own headers
                if str(Path(header).parent) not in allowed:
                    crossings.append(f"{library}: {path} includes {header} (reached from {via})")
                if header not in seen:
                    seen.add(header)
                    pending.append((header, via))
    for crossing in sorted(set(crossings)):
        print(crossing)
    return 1 if crossings else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
