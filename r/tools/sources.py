"""Lists what the CMake target zelmoran3 compiles, from a build tree's file-API reply.

Usage: sources.py BUILD_DIR SOURCE_DIR
Prints lines "src <path>" (sources relative to SOURCE_DIR, the target and every library it links),
"def <definition>" and "flag <compile flag>".
"""
import json
import os
import sys

build, source = sys.argv[1], os.path.realpath(sys.argv[2])
reply = os.path.join(build, ".cmake", "api", "v1", "reply")
index = max(f for f in os.listdir(reply) if f.startswith("index-"))
with open(os.path.join(reply, index)) as f:
    idx = json.load(f)
codemodel = next(o for o in idx["objects"] if o["kind"] == "codemodel")
with open(os.path.join(reply, codemodel["jsonFile"])) as f:
    cm = json.load(f)
config = cm["configurations"][0]
targets = {}
for t in config["targets"]:
    with open(os.path.join(reply, t["jsonFile"])) as f:
        targets[t["id"]] = json.load(f)
root = next((i for i, t in targets.items() if t["name"] == "zelmoran3"), None)
if root is None:
    sys.exit("sources.py: the build tree has no target zelmoran3")
todo, seen = [root], set()
while todo:
    i = todo.pop()
    if i in seen:
        continue
    seen.add(i)
    todo.extend(d["id"] for d in targets[i].get("dependencies", []))
sources, defines, flags = [], [], []
for i in sorted(seen, key=lambda k: targets[k]["name"]):
    t = targets[i]
    if t["type"] not in ("STATIC_LIBRARY", "SHARED_LIBRARY", "OBJECT_LIBRARY"):
        continue
    for g in t.get("compileGroups", []):
        for d in g.get("defines", []):
            if d["define"] not in defines and not d["define"].endswith("_EXPORTS"):
                defines.append(d["define"])
        for fr in g.get("compileCommandFragments", []):
            for fl in fr["fragment"].split():
                if fl.startswith("-ffp-contract") and fl not in flags:
                    flags.append(fl)
        for s in g["sourceIndexes"]:
            path = os.path.realpath(os.path.join(source, t["sources"][s]["path"]))
            rel = os.path.relpath(path, source)
            if rel not in sources:
                sources.append(rel)
for s in sources:
    print("src", s)
for d in defines:
    print("def", d)
for f in flags:
    print("flag", f)
