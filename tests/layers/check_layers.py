#!/usr/bin/env python3
"""Fails when a folder of src/ includes a header of a folder above it in the layer order."""
import os
import re
import sys

# From the bottom layer up; a folder may include from itself and from the folders before it.
LAYERS = [
    "pch.hpp", "pch_anchor.cpp", "core", "platform", "jsonrpc", "error", "config", "db", "stores", "auth", "params",
    "amqp", "zmq", "export_fs", "services", "security_log", "publish", "placement",
    "frame", "domain", "background", "road", "methods", "router", "callbacks", "init", "main.cpp",
]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def main(src):
    rank = {name: i for i, name in enumerate(LAYERS)}
    faults = []
    for folder, _, files in os.walk(src):
        for name in files:
            if not name.endswith((".hpp", ".cpp", ".inc", ".def")):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, src)
            own = rel.split("/")[0]
            if own not in rank:
                faults.append(f"{rel}: folder '{own}' has no place in the layer order")
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for inc in INCLUDE.findall(text):
                if not os.path.exists(os.path.join(src, inc)):
                    continue  # a library's header or one beside the file
                other = inc.split("/")[0]
                if other in rank and rank[other] > rank[own]:
                    faults.append(f"{rel} includes {inc}: '{other}' is above '{own}'")
    for fault in sorted(faults):
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
