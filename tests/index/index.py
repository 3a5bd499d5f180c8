#!/usr/bin/env python3
"""Keeps the developer's guide's test index true: every test file that CMake
registers under tests/, or that CI runs by itself, has a row in the index;
every file a row names exists; and every test a row names is in that file.

A row of the index's table (the section headed "## Test index by
behaviour" in docs/developpeur.md) is

    | behaviour | `path/of/the/file` | `Name`, `Name`... |

with the names as the file has them: `Suite.Case` for GoogleTest, with the
instantiation's prefix (`Cas/Alignement.Case`) for a parameterised suite,
as CTest shows it; `Class.test_method` for Python; a bare `word` for a
program that takes its case as an argument (it must be in the file).

    index.py SOURCE_DIR    prints each fault; status 1 if there is one
"""
import os
import re
import sys

GUIDE = os.path.join("docs", "developpeur.md")
TITRE = "## Test index by behaviour"
# Where the tests are registered, and CI's own script, which runs the
# package's test outside CTest.
ENREGISTREMENTS = [os.path.join("tests", "CMakeLists.txt")]
CI = os.path.join(".ci", "run")

CODE = re.compile(r"`([^`]+)`")
# A file of the tree that a CMake file names: the tests' sources and scripts.
FICHIER_CMAKE = re.compile(r"(?:\$\{CMAKE_CURRENT_SOURCE_DIR\}/)?([\w./-]+\.(?:cpp|py))\b")
# Libraries of helpers are not tests, nor is a file a comment speaks of.
BIBLIOTHEQUE = re.compile(r"add_library\s*\([^)]*\)", re.S)
COMMENTAIRE = re.compile(r"#.*$", re.M)
FICHIER_CI = re.compile(r"\b(tests/[\w./-]+\.py)\b")


def lignes_de_l_index(texte):
    """(line number, cells) of each row of the index's table."""
    rangs = []
    dedans = False
    for n, ligne in enumerate(texte.splitlines(), 1):
        if ligne.startswith("## "):
            dedans = ligne.strip() == TITRE
            continue
        if not dedans or not ligne.lstrip().startswith("|"):
            continue
        cellules = [c.strip() for c in ligne.strip().strip("|").split("|")]
        # The header and its rule.
        if len(cellules) < 2 or set("".join(cellules)) <= set("-: ") or not CODE.search(cellules[1]):
            continue
        rangs.append((n, cellules))
    return rangs


def fichiers_enregistres(racine):
    """The tests' files, relative to the root, that CMake registers or CI runs."""
    trouves = set()
    a_lire = [os.path.join(racine, f) for f in ENREGISTREMENTS]
    dossier_tests = os.path.join(racine, "tests")
    if os.path.isdir(dossier_tests):
        a_lire += [os.path.join(dossier_tests, f) for f in sorted(os.listdir(dossier_tests)) if f.endswith(".cmake")]
    for chemin in a_lire:
        if not os.path.isfile(chemin):
            continue
        with open(chemin, encoding="utf-8") as f:
            texte = BIBLIOTHEQUE.sub("", COMMENTAIRE.sub("", f.read()))
        base = os.path.relpath(os.path.dirname(chemin), racine)
        for m in FICHIER_CMAKE.finditer(texte):
            trouves.add(os.path.normpath(os.path.join(base, m.group(1))))
    ci = os.path.join(racine, CI)
    if os.path.isfile(ci):
        with open(ci, encoding="utf-8") as f:
            trouves.update(os.path.normpath(m.group(1)) for m in FICHIER_CI.finditer(f.read()))
    return trouves


def cas_gtest(source):
    """{"Suite.Case": parameterised?} and {Suite: {prefixes}} of a GoogleTest file."""
    cas = {}
    for m in re.finditer(r"^\s*TEST(_F|_P)?\s*\(\s*(\w+)\s*,\s*(\w+)\s*\)", source, re.M):
        cas[m.group(2) + "." + m.group(3)] = m.group(1) == "_P"
    prefixes = {}
    for m in re.finditer(r"INSTANTIATE_TEST_SUITE_P\s*\(\s*(\w+)\s*,\s*(\w+)", source):
        prefixes.setdefault(m.group(2), set()).add(m.group(1))
    return cas, prefixes


def methodes_python(source):
    """{"Class.test_x"} of a Python test file."""
    noms = set()
    classe = None
    for ligne in source.splitlines():
        m = re.match(r"class (\w+)", ligne)
        if m:
            classe = m.group(1)
            continue
        if re.match(r"[^\s#]", ligne):
            classe = None
        m = re.match(r"    def (test_\w+)\s*\(", ligne)
        if m and classe:
            noms.add(classe + "." + m.group(1))
    return noms


def faute_du_nom(nom, chemin, source):
    """Why `nom` is not a test of that file, or None."""
    if chemin.endswith(".py") and "." in nom:
        return None if nom in methodes_python(source) else "no such test"
    if chemin.endswith(".cpp") and "." in nom:
        cas, prefixes = cas_gtest(source)
        prefixe, _, suite_cas = nom.rpartition("/")
        if suite_cas not in cas:
            return "no such test"
        suite = suite_cas.split(".")[0]
        if cas[suite_cas] and not prefixe:
            return "a parameterised suite: name it with its prefix (%s/%s)" % (
                "|".join(sorted(prefixes.get(suite, {"?"}))), suite_cas)
        if prefixe and prefixe not in prefixes.get(suite, ()):
            return "no instantiation %s of %s" % (prefixe, suite)
        return None
    return None if re.search(r"(?<![\w-])" + re.escape(nom) + r"(?![\w-])", source) else "not in the file"


def fautes(racine):
    guide = os.path.join(racine, GUIDE)
    if not os.path.isfile(guide):
        return [GUIDE + ": missing"]
    with open(guide, encoding="utf-8") as f:
        rangs = lignes_de_l_index(f.read())
    if not rangs:
        return ["%s: no table under %r" % (GUIDE, TITRE)]
    trouve = []
    nommes = set()
    for n, cellules in rangs:
        codes = CODE.findall(cellules[1])
        if len(codes) != 1:
            trouve.append("%s:%d: one file a row, in `...`" % (GUIDE, n))
            continue
        chemin = os.path.normpath(codes[0])
        nommes.add(chemin)
        complet = os.path.join(racine, chemin)
        if not os.path.isfile(complet):
            trouve.append("%s:%d: %s is not in the tree" % (GUIDE, n, chemin))
            continue
        with open(complet, encoding="utf-8", errors="replace") as f:
            source = f.read()
        for nom in CODE.findall(cellules[2]) if len(cellules) > 2 else []:
            raison = faute_du_nom(nom, chemin, source)
            if raison:
                trouve.append("%s:%d: %s in %s: %s" % (GUIDE, n, nom, chemin, raison))
    for chemin in sorted(fichiers_enregistres(racine) - nommes):
        trouve.append("%s: %s is registered as a test but has no row in the index" % (GUIDE, chemin))
    return trouve


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    trouve = fautes(argv[1])
    for t in trouve:
        print(t)
    return 1 if trouve else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
