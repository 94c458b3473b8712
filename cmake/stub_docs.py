"""Writes the module's docstrings and text signatures, taken from hulvo.pyi,
as a C++ header: the stubs are their one source, and the module attaches
them to its types, methods, properties and members as it starts. Also
writes the version from pyproject.toml.

A class whose line ends in "# docstrings not written here are NAME's"
takes every docstring it leaves out, member by member, from class NAME.

Arguments: hulvo.pyi, pyproject.toml, the header to write."""
import ast
import re
import sys
import tomllib
from pathlib import Path

DocNode = ast.FunctionDef | ast.ClassDef | ast.Module


def c_string(text: str) -> str:
    """A C++ string literal of the text's UTF-8 bytes."""
    out = []
    for byte in text.encode():
        char = chr(byte)
        if char == "\n":
            out.append("\\n")
        elif char in '"\\':
            out.append("\\" + char)
        elif 32 <= byte < 127:
            out.append(char)
        else:
            out.append(f"\\{byte:03o}")
    return '"' + "".join(out) + '"'


def text_signature(name: str, function: ast.FunctionDef, bound: bool) -> str:
    """The interpreter's form, e.g. step($self, /): every argument is
    positional only. `bound` keeps the first argument as $self; otherwise
    (a class's __new__) it is left out."""
    arguments = [a.arg for a in function.args.posonlyargs + function.args.args]
    first, rest = arguments[0], arguments[1:]
    shown = ([f"${first}"] if bound else []) + rest
    return f"{name}({', '.join(shown + ['/']) if shown else ''})"


def docstring(node: DocNode) -> str:
    text = ast.get_docstring(node, clean=True)
    if not text:
        where = "the module" if isinstance(node, ast.Module) else f"{node.name} (line {node.lineno})"
        raise SystemExit(f"hulvo.pyi: {where} has no docstring")
    return text


SOURCE = re.compile(r"#\s*docstrings not written here are (\w+)'s\s*$")


def member_docstrings(cls: ast.ClassDef) -> dict[str, str]:
    """The docstrings the class writes itself, by member name."""
    docs = {}
    for i, node in enumerate(cls.body):
        if isinstance(node, ast.FunctionDef) and not any(ast.unparse(d).endswith(".setter")
                                                         for d in node.decorator_list):
            if text := ast.get_docstring(node, clean=True):
                docs[node.name] = text
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name) and i + 1 < len(cls.body):
            following = cls.body[i + 1]
            if isinstance(following, ast.Expr) and isinstance(following.value, ast.Constant) \
                    and isinstance(following.value.value, str):
                docs[node.target.id] = ast.get_docstring(ast.Module([following], []), clean=True) or ""
    return docs


def class_entries(cls: ast.ClassDef, inherited: dict[str, str]) -> list[tuple[str, str, str]]:
    """`inherited`: the docstrings of the class it names as their source."""
    entries = []
    body = cls.body
    own = member_docstrings(cls)

    def doc_of(name: str, node: ast.stmt) -> str:
        if name in own:
            return own[name]
        if name in inherited:
            return inherited[name]
        raise SystemExit(f"hulvo.pyi: {cls.name}.{name} (line {node.lineno}) has no docstring")

    if not any(isinstance(node, ast.FunctionDef) and node.name == "__new__" for node in body):
        entries.append((cls.name, "", docstring(cls)))
    for node in body:
        if isinstance(node, ast.FunctionDef):
            decorators = {ast.unparse(d) for d in node.decorator_list}
            if any(d.endswith(".setter") for d in decorators):
                continue
            if node.name == "__new__":
                entries.append((cls.name, "", f"{text_signature(cls.name, node, False)}\n--\n\n{docstring(cls)}"))
            elif "property" in decorators:
                entries.append((cls.name, node.name, doc_of(node.name, node)))
            else:
                signature = text_signature(node.name, node, True)
                entries.append((cls.name, node.name, f"{signature}\n--\n\n{doc_of(node.name, node)}"))
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            entries.append((cls.name, node.target.id, doc_of(node.target.id, node)))
    return entries


def main(stubs: str, project: str, header: str) -> int:
    text = Path(stubs).read_text()
    tree = ast.parse(text)
    source_lines = text.splitlines()
    classes = {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}
    version = tomllib.loads(Path(project).read_text())["project"]["version"]
    entries: list[tuple[str, str, str]] = []
    for node in classes.values():
        source = SOURCE.search(source_lines[node.lineno - 1])
        if source and source.group(1) not in classes:
            raise SystemExit(f"hulvo.pyi: {node.name} takes its docstrings from {source.group(1)}, not a class there")
        entries += class_entries(node, member_docstrings(classes[source.group(1)]) if source else {})
    lines = [
        "// Written by cmake/stub_docs.py from hulvo.pyi and pyproject.toml: edit those.",
        "#pragma once",
        "",
        "namespace hulvo::stubs {",
        "",
        "struct Doc {",
        "  const char* type;",
        "  const char* name;  // empty for the type itself",
        "  const char* text;",
        "};",
        "",
        f"inline constexpr const char* version = {c_string(version)};",
        f"inline constexpr const char* moduleDoc = {c_string(docstring(tree))};",
        "inline constexpr Doc docs[] = {",
    ]
    lines += [f"    {{{c_string(t)}, {c_string(n)}, {c_string(d)}}}," for t, n, d in entries]
    lines += ["};", "", "}  // namespace hulvo::stubs", ""]
    text = "\n".join(lines)
    out = Path(header)
    if not out.exists() or out.read_text() != text:
        out.parent.mkdir(parents=True, exist_ok=True)
        out.write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
