#!/usr/bin/env python3
"""The index check itself: each way the developer's guide's test index can
go stale is caught, what is true passes, and the guide of the tree is true."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import index  # noqa: E402

CMAKE = """\
add_library(test_support STATIC support/aide.cpp)
lanquet5_test(a_test unit a_test.cpp)
# The package's test (tests/paquet/oublie_test.py) is CI's.
add_test(NAME b COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/py/b_test.py)
"""

A_TEST = """\
TEST(Liste, Pleine) {}
TEST_F(Fixe, Marche) {}
TEST_P(Param, Tourne) {}
INSTANTIATE_TEST_SUITE_P(
    Cas, Param, ::testing::Values(1, 2));
"""

B_TEST = """\
class Premier(unittest.TestCase):
    def test_un(self):
        pass
# a comment at the margin stays inside the class


    def test_deux(self):
        pass


class Second(unittest.TestCase):
    def test_trois(self):
        pass
"""

CI = "python3 tests/c_test.py paquet.deb\n"

GUIDE = """\
# Guide

## Test index by behaviour

| behaviour | file | suites, cases |
|---|---|---|
| a | `tests/a_test.cpp` | `Liste.Pleine`, `Fixe.Marche`, `Cas/Param.Tourne` |
| b | `tests/py/b_test.py` | `Premier.test_un`, `Premier.test_deux`, `Second.test_trois` |
| c | `tests/c_test.py` | `verbe` |

## Next section

| x | `tests/nulle_part.py` | `Rien.test_rien` |
"""

ARBRE = {
    "tests/CMakeLists.txt": CMAKE,
    "tests/a_test.cpp": A_TEST,
    "tests/support/aide.cpp": "",
    "tests/py/b_test.py": B_TEST,
    "tests/c_test.py": "if sys.argv[1] == 'verbe': pass\n",
    ".ci/run": CI,
    "docs/developpeur.md": GUIDE,
}


def rang(fichier, noms):
    return "| x | `%s` | %s |\n" % (fichier, ", ".join("`%s`" % n for n in noms))


def guide_plus(ligne):
    return GUIDE.replace("\n## Next section", ligne + "\n## Next section")


CAS = [
    # (what, files changed from ARBRE, faults expected, words of the fault)
    ("all true", {}, 0, None),
    ("a C++ test with no row", {"tests/d_test.cpp": "", "tests/CMakeLists.txt": CMAKE + "lanquet5_test(d_test e2e d_test.cpp)\n"},
     1, "tests/d_test.cpp is registered"),
    ("a Python test with no row",
     {"tests/CMakeLists.txt": CMAKE + "add_test(NAME e COMMAND p ${CMAKE_CURRENT_SOURCE_DIR}/e/e_test.py)\n"},
     1, "tests/e/e_test.py is registered"),
    ("a test of a .cmake file with no row",
     {"tests/windows.cmake": "lanquet5_test_windows(f_test f_test.cpp)\n"}, 1, "tests/f_test.cpp is registered"),
    ("a test CI runs by itself with no row", {".ci/run": CI + "python3 tests/g/g_test.py\n"}, 1, "tests/g/g_test.py"),
    ("a file the index names that is gone", {"docs/developpeur.md": guide_plus(rang("tests/parti_test.cpp", []))},
     1, "tests/parti_test.cpp is not in the tree"),
    ("a case renamed", {"tests/a_test.cpp": A_TEST.replace("Pleine", "Remplie")}, 1, "Liste.Pleine in tests/a_test.cpp"),
    ("a suite renamed", {"tests/a_test.cpp": A_TEST.replace("Fixe", "Montage")}, 1, "Fixe.Marche"),
    ("a parameterised suite without its prefix",
     {"docs/developpeur.md": guide_plus(rang("tests/a_test.cpp", ["Param.Tourne"]))}, 1, "Cas/Param.Tourne"),
    ("a prefix renamed", {"tests/a_test.cpp": A_TEST.replace("Cas, Param", "Formes, Param")}, 1,
     "no instantiation Cas of Param"),
    ("a Python method named under another class",
     {"docs/developpeur.md": guide_plus(rang("tests/py/b_test.py", ["Premier.test_trois"]))}, 1, "Premier.test_trois"),
    ("a Python method renamed", {"tests/py/b_test.py": B_TEST.replace("test_deux", "test_2")}, 1, "Premier.test_deux"),
    ("a case word gone from its program", {"tests/c_test.py": "pass\n"}, 1, "verbe in tests/c_test.py"),
    ("a case word only part of others", {"tests/c_test.py": "if sys.argv[1] in ('adverbe', 'verbeux'): pass\n"}, 1,
     "verbe"),
    ("two files in a row", {"docs/developpeur.md": guide_plus("| x | `tests/a_test.cpp` `tests/c_test.py` | |\n")}, 1,
     "one file a row"),
    ("no index at all", {"docs/developpeur.md": GUIDE.replace("## Test index by behaviour", "## Tests")}, 1, "no table"),
    ("no guide at all", {"docs/developpeur.md": None}, 1, "missing"),
]


class Index(unittest.TestCase):
    def test_chaque_faute(self):
        for quoi, changes, attendu, mots in CAS:
            with self.subTest(quoi), tempfile.TemporaryDirectory() as racine:
                arbre = dict(ARBRE, **changes)
                for chemin, texte in arbre.items():
                    if texte is None:
                        continue
                    complet = os.path.join(racine, chemin)
                    os.makedirs(os.path.dirname(complet), exist_ok=True)
                    with open(complet, "w", encoding="utf-8") as f:
                        f.write(texte)
                trouve = index.fautes(racine)
                self.assertEqual(len(trouve), attendu, trouve)
                if mots:
                    self.assertIn(mots, trouve[0])

    def test_ce_guide(self):
        racine = os.environ.get("SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
        self.assertEqual(index.fautes(racine), [])


if __name__ == "__main__":
    unittest.main()
