#!/usr/bin/env python3
"""Prints the tests that failed in a CTest JUnit report, each with its output,
so that a failed CI run ends with what a reader needs.

    echecs.py REPORT.xml [TITLE]
"""
import sys
import xml.etree.ElementTree as ET


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    titre = argv[2] if len(argv) > 2 else argv[1]
    try:
        racine = ET.parse(argv[1]).getroot()
    except (OSError, ET.ParseError) as e:
        print(f"=== {titre}: no test report ({e})")
        return 0
    echecs = [c for c in racine.iter("testcase") if c.find("failure") is not None or c.find("error") is not None]
    print(f"=== {titre}: {len(echecs)} failed test(s)")
    for c in echecs:
        print(f"--- {c.get('name')} ({c.get('time')} s)")
        sortie = c.findtext("system-out") or ""
        lignes = sortie.rstrip().splitlines()
        # The end of a long output is where a failure says what went wrong.
        if len(lignes) > 200:
            print(f"[{len(lignes) - 200} earlier lines left out]")
            lignes = lignes[-200:]
        print("\n".join(lignes))
    for c in echecs:
        print(f"FAILED: {c.get('name')}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
