#!/usr/bin/env python3
"""Writes a C++ source that embeds every file of the built interface.

The bytes are pulled in by the assembler (.incbin), so a large bundle costs the
compiler nothing; the table maps each path to its bytes and media type.
"""
import os
import sys

MEDIA = {
    ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
    ".mjs": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8",
    ".json": "application/json", ".svg": "image/svg+xml", ".png": "image/png",
    ".ico": "image/x-icon", ".woff2": "font/woff2", ".woff": "font/woff", ".ttf": "font/ttf",
    ".txt": "text/plain; charset=utf-8", ".map": "application/json", ".webp": "image/webp",
    ".jpg": "image/jpeg", ".wasm": "application/wasm",
}


def main():
    dist, out = sys.argv[1], sys.argv[2]
    files = []
    if dist and os.path.isdir(dist):
        for root, _, names in os.walk(dist):
            for n in sorted(names):
                full = os.path.join(root, n)
                rel = "/" + os.path.relpath(full, dist).replace(os.sep, "/")
                if rel.endswith(".map"):
                    continue
                files.append((rel, os.path.abspath(full)))
    files.sort()
    lines = ['// Generated from the built interface; do not edit.',
             '#include "app/assets.hpp"', '', 'namespace morvane::app {', '']
    for i, (_, path) in enumerate(files):
        esc = path.replace("\\", "\\\\").replace('"', '\\"')
        lines.append(f'__asm__(".section .rodata\\n.balign 16\\nmv_asset_{i}:\\n.incbin \\"{esc}\\"\\n'
                     f'mv_asset_{i}_end:\\n.byte 0\\n.previous");')
        lines.append(f'extern "C" const char mv_asset_{i}[], mv_asset_{i}_end[];')
    lines.append('')
    lines.append('static const Asset kAssets[] = {')
    for i, (rel, path) in enumerate(files):
        media = MEDIA.get(os.path.splitext(rel)[1].lower(), "application/octet-stream")
        lines.append(f'    {{"{rel}", "{media}", {{mv_asset_{i}, static_cast<std::size_t>(mv_asset_{i}_end - mv_asset_{i})}}}},')
    if not files:
        lines.append('    {"", "", {}},')
    lines.append('};')
    lines.append('')
    lines.append(f'std::span<const Asset> embedded_assets() {{ return {{kAssets, {len(files)}}}; }}')
    lines.append('')
    lines.append('}  // namespace morvane::app')
    text = "\n".join(lines) + "\n"
    if os.path.exists(out) and open(out).read() == text:
        return
    os.makedirs(os.path.dirname(out), exist_ok=True)
    with open(out, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
