"""Builds the zelmoran package: the Python layer and the bundled shared library _zelmoran3.so.

The library is compiled from the project's C++ sources, exactly those the CMake target zelmoran3
links (read from the CMakeLists.txt files, so a source added there is compiled here too), with
the project's value-relevant flags. The source tree is the parent of this folder, or
ZELMORAN_SOURCE_DIR. Environment: CXX (compiler, default c++), ZELMORAN_BUILD_JOBS (parallel
compiles, default up to 4); CC compiles C sources, if the target has any.
"""

import os
import re
import shlex
import subprocess
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent
ROOT = Path(os.environ.get("ZELMORAN_SOURCE_DIR", HERE.parent)).resolve()
TARGET = "zelmoran3"
CXXFLAGS = ["-std=c++20", "-O2", "-DNDEBUG", "-ffp-contract=off", "-fno-fast-math",
            "-fvisibility=hidden", "-fvisibility-inlines-hidden", "-fPIC", "-Wall", "-Wextra"]
LDFLAGS = ["-shared", "-Wl,--no-undefined", "-pthread"]
KNOWN_LINK = {"Threads::Threads": "-pthread"}


class CMakeError(RuntimeError):
    pass


def _commands(text):
    """(name, arguments) of every command of a CMakeLists.txt, comments removed."""
    text = re.sub(r"#[^\n]*", "", text)
    for m in re.finditer(r"\b([A-Za-z_]\w*)\s*\(([^()]*)\)", text):
        args = re.findall(r'"(?:[^"\\]|\\.)*"|[^\s"]\S*', m.group(2))
        yield m.group(1).lower(), [a[1:-1] if a.startswith('"') else a for a in args]


def version(root=ROOT):
    """The one version of the project: ZM_VERSION_STRING of lib/zelmoran.h."""
    header = root / "lib" / "zelmoran.h"
    m = re.search(r'#define\s+ZM_VERSION_STRING\s+"([^"]+)"', header.read_text())
    if not m:
        raise CMakeError(f"no ZM_VERSION_STRING in {header}")
    return m.group(1)


def _project(root):
    """The subfolders and compile definitions of the top CMakeLists.txt; the project version in
    the definitions is the header's."""
    text = (root / "CMakeLists.txt").read_text()
    subdirs, defs = [], []
    for name, args in _commands(text):
        if name == "add_subdirectory":
            subdirs.append(args[0])
        elif name == "add_compile_definitions":
            defs += [a.replace("${PROJECT_VERSION}", version(root)) for a in args]
    return subdirs, defs


def cmake_targets(root):
    """Library targets of the tree: name -> {'sources': [...], 'links': [...], 'options': [...]}."""
    subdirs, _ = _project(root)
    targets = {}
    for sub in subdirs:
        lists = root / sub / "CMakeLists.txt"
        if not lists.exists():
            continue
        folder = lists.parent
        variables = {"CMAKE_CURRENT_SOURCE_DIR": str(folder), "CMAKE_SOURCE_DIR": str(root)}

        def expand(items):
            out = []
            for item in items:
                whole = re.fullmatch(r"\$\{(\w+)\}", item)
                if whole and isinstance(variables.get(whole.group(1)), list):
                    out += variables[whole.group(1)]
                    continue
                item = re.sub(r"\$\{(\w+)\}", lambda v: str(variables.get(v.group(1), "")), item)
                out.append(item)
            return out

        for name, args in _commands(lists.read_text()):
            if name == "file" and args and args[0] == "GLOB":
                pats = [a for a in expand(args[2:]) if a != "CONFIGURE_DEPENDS"]
                found = []
                for pat in pats:
                    pat_path = Path(pat) if os.path.isabs(pat) else folder / pat
                    found += sorted(str(p) for p in pat_path.parent.glob(pat_path.name))
                variables[args[1]] = found
            elif name == "set" and args:
                variables[args[0]] = expand(args[1:])
            elif name == "list" and len(args) >= 2 and args[0] == "REMOVE_ITEM":
                drop = set(expand(args[2:]))
                variables[args[1]] = [v for v in variables.get(args[1], []) if v not in drop]
            elif name == "add_library" and len(args) >= 2:
                items = expand(args[1:])
                if items and items[0] in ("STATIC", "SHARED", "OBJECT", "MODULE"):
                    items = items[1:]
                srcs = [str(Path(s) if os.path.isabs(s) else folder / s) for s in items]
                targets.setdefault(args[0], {"sources": [], "links": [], "options": []})["sources"] += srcs
            elif name == "target_sources" and args:
                items = [a for a in expand(args[1:]) if a not in ("PUBLIC", "PRIVATE", "INTERFACE")]
                srcs = [str(Path(s) if os.path.isabs(s) else folder / s) for s in items]
                targets.setdefault(args[0], {"sources": [], "links": [], "options": []})["sources"] += srcs
            elif name == "target_link_options" and args:
                items = [a for a in expand(args[1:]) if a not in ("PUBLIC", "PRIVATE", "INTERFACE")]
                targets.setdefault(args[0], {"sources": [], "links": [], "options": []})[
                    "options"] += items
            elif name == "target_link_libraries" and args:
                items = [a for a in args[1:] if a not in ("PUBLIC", "PRIVATE", "INTERFACE")]
                items = [re.sub(r"^\$<LINK_LIBRARY:[^,>]*,([^>]*)>$", r"\1", a) for a in items]
                targets.setdefault(args[0], {"sources": [], "links": [], "options": []})["links"] += items
    return targets


def library_sources(root=ROOT, target=TARGET):
    """The C++ sources of target and of every library target it links, and the link flags: the
    target's own link options and what the libraries ask for."""
    targets = cmake_targets(root)
    if target not in targets:
        raise CMakeError(f"no library target {target} in {root}")
    sources, flags, seen, todo = [], list(targets[target]["options"]), set(), [target]
    while todo:
        name = todo.pop(0)
        if name in seen:
            continue
        seen.add(name)
        for src in targets[name]["sources"]:
            if src.endswith((".h", ".hpp")):
                continue
            if not Path(src).exists():
                raise CMakeError(f"source {src} of target {name} does not exist")
            if src not in sources:
                sources.append(src)
        for link in targets[name]["links"]:
            if link in targets:
                todo.append(link)
            elif link in KNOWN_LINK:
                flags.append(KNOWN_LINK[link])
            elif link.startswith("-"):
                flags.append(link)
            else:
                raise CMakeError(f"target {name} links {link}, which this build does not know")
    return sources, flags


class build_library(build_ext):
    """Compiles the bundled library with the project's compiler flags instead of Python's."""

    def get_ext_filename(self, ext_name):
        return os.path.join(*ext_name.split(".")) + ".so"

    def build_extension(self, ext):
        sources, link_flags = library_sources()
        _, defs = _project(ROOT)
        cxx = shlex.split(os.environ.get("CXX", "c++"))
        objdir = Path(self.build_temp) / "zelmoran3"
        objdir.mkdir(parents=True, exist_ok=True)
        out = Path(self.get_ext_fullpath(ext.name))
        out.parent.mkdir(parents=True, exist_ok=True)
        flags = CXXFLAGS + [f"-I{ROOT}"] + ["-D" + d for d in defs]

        cc = shlex.split(os.environ.get("CC", "cc"))
        cflags = [f for f in flags if not f.startswith(("-std=", "-fvisibility-inlines"))]

        def compile_one(src):
            rel = Path(src).relative_to(ROOT)
            obj = objdir / (str(rel).replace(os.sep, "_") + ".o")
            if src.endswith(".c"):
                cmd = cc + ["-std=c11"] + cflags + ["-c", src, "-o", str(obj)]
            else:
                cmd = cxx + flags + ["-c", src, "-o", str(obj)]
            print(" ".join(shlex.quote(c) for c in cmd))
            subprocess.run(cmd, check=True)
            return str(obj)

        jobs = int(os.environ.get("ZELMORAN_BUILD_JOBS", min(4, os.cpu_count() or 1)))
        with ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
            objects = list(pool.map(compile_one, sources))
        extra = [f for i, f in enumerate(link_flags) if f not in link_flags[:i] and f not in LDFLAGS]
        cmd = cxx + objects + LDFLAGS + extra + ["-o", str(out)]
        print(" ".join(shlex.quote(c) for c in cmd))
        subprocess.run(cmd, check=True)


if __name__ == "__main__":
    setup(
        name="zelmoran",
        version=version(),
        description="Mixed-effects location scale models for intensive longitudinal data",
        long_description=(HERE / "README.md").read_text() if (HERE / "README.md").exists() else "",
        long_description_content_type="text/markdown",
        packages=["zelmoran"],
        license="MIT",
        classifiers=["License :: OSI Approved :: MIT License"],
        python_requires=">=3.9",
        install_requires=["numpy", "pandas", "patsy"],
        extras_require={"plot": ["matplotlib"]},
        ext_modules=[Extension("zelmoran._zelmoran3", sources=[])],
        cmdclass={"build_ext": build_library},
        zip_safe=False,
    )
