#!/usr/bin/env python3
"""Every C, C++ or Python code block in the README and docs/ is quoted, line
for line, from a program under examples/ (which the tests build and run), so the
documentation cannot show code that no longer compiles."""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1])
examples = [p.read_text() for p in sorted((root / "examples").glob("*.c*"))]
examples += [p.read_text() for p in sorted((root / "examples").glob("*.py"))]
docs = [root / "README.md"] + sorted((root / "docs").glob("*.md"))
block = re.compile(r"^```(c|cpp|c\+\+|python)\n(.*?)^```", re.M | re.S)
failures = 0
checked = 0
for doc in docs:
    for match in block.finditer(doc.read_text()):
        code = match.group(2)
        checked += 1
        if not any(code in text for text in examples):
            failures += 1
            first = code.strip().splitlines()[0] if code.strip() else ""
            print(f"{doc.relative_to(root)}: code block not found in examples/: {first!r}")
print(f"{checked} code blocks checked, {failures} not quoted from examples/")
sys.exit(1 if failures or checked == 0 else 0)
