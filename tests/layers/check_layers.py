#!/usr/bin/env python3
"""Fails when an include crosses the layers: a folder of src/ including one above it in the layer
order, an area of src/methods, src/callbacks or src/domain including a sibling area, the reply
areas including the methods, a method or reply area including the whole services context, or
the programs on top (fuzz/, bench/) and the suites mixed up."""
import os
import re
import sys

# From the bottom layer up; a folder may include from itself and from the folders before it.
LAYERS = [
    "pch.hpp", "pch_anchor.cpp", "core", "platform", "jsonrpc", "error", "config", "db", "stores", "auth", "params",
    "amqp", "zmq", "export_fs", "services", "security_log", "publish", "placement",
    "completion", "frame", "domain", "background", "road", "methods", "router", "callbacks", "init", "main.cpp",
]
# Folders of src/ whose second level is one area each; an area includes its own folder and the
# folder's common part, never a sibling area.
AREA_FOLDERS = {"methods": {"routes.hpp"}, "callbacks": {"shared"}, "domain": set()}
# The whole services context: a method or a reply area reaches what it needs of it through a port
# of its area (src/domain) or the frame, never by including it.
SERVICES_CONTEXT = "src/services/services.hpp"
PORTED_ONLY = ("methods", "callbacks")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCES = (".hpp", ".cpp", ".inc", ".def")


def resolve(root, path, inc):
    """The file an include names, as the build finds it: beside the including file, then below
    src/ or tests/ (the include folders of the libraries and of the test support); None for a
    library's header."""
    for base in (os.path.dirname(path), os.path.join(root, "src"), os.path.join(root, "tests")):
        candidate = os.path.normpath(os.path.join(base, inc))
        if os.path.isfile(candidate):
            return os.path.relpath(candidate, root)
    return None


def src_faults(rel, target, rank):
    """`rel` and `target` relative to the checkout, both below src/."""
    own_parts, other_parts = rel.split("/")[1:], target.split("/")[1:]
    own, other = own_parts[0], other_parts[0]
    if own not in rank:
        return [f"{rel}: folder '{own}' has no place in the layer order"]
    faults = []
    if other in rank and rank[other] > rank[own]:
        faults.append(f"{rel} includes {target}: '{other}' is above '{own}'")
    if target == SERVICES_CONTEXT and own in PORTED_ONLY:
        faults.append(f"{rel} includes {target}: '{own}' reaches the services context only through a port")
    if own == "callbacks" and other == "methods":
        faults.append(f"{rel} includes {target}: a reply area never includes a method area")
    if own == other and own in AREA_FOLDERS and len(own_parts) > 2 and len(other_parts) > 1:
        common = AREA_FOLDERS[own]
        own_area, other_area = own_parts[1], other_parts[1]
        if other_area != own_area and other_area not in common:
            faults.append(f"{rel} includes {target}: '{own}/{other_area}' is a sibling of '{own}/{own_area}'")
    return faults


def main(root):
    rank = {name: i for i, name in enumerate(LAYERS)}
    faults = []
    for top in ("src", "tests", "fuzz", "bench"):
        for folder, _, files in os.walk(os.path.join(root, top)):
            for name in files:
                if not name.endswith(SOURCES):
                    continue
                path = os.path.join(folder, name)
                rel = os.path.relpath(path, root)
                if top == "src" and rel.split("/")[1] not in rank:
                    faults.append(f"{rel}: folder '{rel.split('/')[1]}' has no place in the layer order")
                    continue
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for inc in INCLUDE.findall(text):
                    target = resolve(root, path, inc)
                    if target is None:
                        continue
                    where = target.split("/")[0]
                    if top == "src":
                        if where == "src":
                            faults.extend(src_faults(rel, target, rank))
                        else:
                            faults.append(f"{rel} includes {target}: src/ never includes from {where}/")
                    elif top in ("fuzz", "bench"):
                        # Programs on top: any header of src/ and the test support, nothing else.
                        if where not in ("src", top) and not target.startswith("tests/support/"):
                            faults.append(f"{rel} includes {target}: {top}/ includes only src/ and tests/support")
                    elif where in ("fuzz", "bench"):
                        faults.append(f"{rel} includes {target}: the suites never include from {where}/")
    for fault in sorted(set(faults)):
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
