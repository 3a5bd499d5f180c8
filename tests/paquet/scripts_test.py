"""The package's maintainer scripts, with and without systemd running: each
runs in a mount namespace of its own, where /run says whether systemd runs
and /etc/systemd/system is a scratch folder, with systemctl,
deb-systemd-invoke and dpkg-query standing in as recorders (no systemd runs
here to do it for real). SCRIPTS_DIR, the generated scripts' folder, comes
from CTest. Needs root, for the namespace: skipped (77) otherwise."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SCRIPTS = os.environ.get("SCRIPTS_DIR", "")

# What dpkg-query -L says the package holds.
FICHIERS = """/usr
/usr/bin/lanquet5
/usr/lib/systemd/system/lanquet5.service
/usr/lib/systemd/system/lanquet5@.service
/usr/share/man/man8/lanquet5.service.8.gz
"""

ENREGISTREUR = """#!/bin/sh
echo "$(basename "$0") $*" >> "%s"
%s
"""


class Scripts(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="lanquet5-scripts-")
        self.addCleanup(shutil.rmtree, self.tmp)
        self.journal = os.path.join(self.tmp, "appels")
        self.bin = os.path.join(self.tmp, "bin")
        os.mkdir(self.bin)
        self.etc = os.path.join(self.tmp, "etc-systemd-system")
        os.mkdir(self.etc)

    def faux(self, nom, corps="", echoue=False):
        with open(os.path.join(self.bin, nom), "w") as f:
            f.write(ENREGISTREUR % (self.journal, corps + ("\nexit 1" if echoue else "")))
        os.chmod(os.path.join(self.bin, nom), 0o755)

    def lance(self, script, *args, systemd=True, echoue=False):
        """Runs the script; returns its status and the commands it ran."""
        self.faux("systemctl", echoue=echoue)
        self.faux("deb-systemd-invoke", echoue=echoue)
        self.faux("dpkg-query", "cat <<'EOF'\n" + FICHIERS + "EOF")
        dedans = ("mount -t tmpfs none /run && %s mount --bind \"$ETC\" /etc/systemd/system && "
                  "PATH=\"$BIN:$PATH\" exec sh \"$SCRIPT\" \"$@\"") % (
            "mkdir -p /run/systemd/system &&" if systemd else "")
        r = subprocess.run(["unshare", "-m", "sh", "-c", dedans, "sh", *args], capture_output=True, text=True,
                           env=dict(os.environ, ETC=self.etc, BIN=self.bin,
                                    SCRIPT=os.path.join(SCRIPTS, script)), timeout=60)
        appels = []
        if os.path.exists(self.journal):
            with open(self.journal) as f:
                # Asking dpkg is no action: only what was done to systemd counts.
                appels = [l for l in f.read().splitlines() if not l.startswith("dpkg-query ")]
            os.remove(self.journal)
        return r.returncode, appels, r.stderr

    def test_avec_et_sans_systemd(self):
        reload = "systemctl --system daemon-reload"
        cas = [
            # A first installation starts nothing.
            (("postinst", "configure", ""), True, [reload]),
            (("postinst", "configure", "0.0.9"), True,
             [reload, "deb-systemd-invoke try-restart lanquet5.service",
              "deb-systemd-invoke try-restart lanquet5@*.service"]),
            (("prerm", "remove"), True,
             ["deb-systemd-invoke stop lanquet5.service", "deb-systemd-invoke stop lanquet5@*.service"]),
            (("prerm", "upgrade", "0.2.0"), True, []),
            (("postrm", "remove"), True, [reload]),
            (("postrm", "purge"), True, [reload]),
            (("postrm", "upgrade", "0.2.0"), True, []),
        ]
        # Where systemd does not run, none of it.
        cas += [(args, False, []) for args, _, _ in cas]
        for args, systemd, attendus in cas:
            for echoue in (False, True):
                with self.subTest(script=args, systemd=systemd, failing_systemctl=echoue):
                    statut, appels, erreurs = self.lance(*args, systemd=systemd, echoue=echoue)
                    self.assertEqual(statut, 0, erreurs)
                    self.assertEqual(appels, attendus)

    def test_la_purge_ote_les_liens_vers_rien(self):
        wants = os.path.join(self.etc, "multi-user.target.wants")
        os.mkdir(wants)
        unite = os.path.join(self.tmp, "autre.service")
        open(unite, "w").close()
        liens = {"lanquet5.service": "/usr/lib/systemd/system/lanquet5.service",
                 "lanquet5@salle2.service": "/usr/lib/systemd/system/lanquet5@.service",
                 "lanquet5@vivant.service": unite,
                 "autre.service": "/usr/lib/systemd/system/autre-qui-manque.service"}
        for nom, cible in liens.items():
            os.symlink(cible, os.path.join(wants, nom))
        for systemd in (True, False):
            with self.subTest(systemd=systemd):
                statut, _, erreurs = self.lance("postrm", "purge", systemd=systemd)
                self.assertEqual(statut, 0, erreurs)
                # Only this package's links that point at nothing go.
                self.assertEqual(sorted(os.listdir(wants)), ["autre.service", "lanquet5@vivant.service"])


if __name__ == "__main__":
    if not SCRIPTS:
        print("SCRIPTS_DIR must be set")
        sys.exit(2)
    if os.geteuid() != 0 or not shutil.which("unshare") or not os.path.isdir("/etc/systemd/system"):
        print("needs root, unshare and /etc/systemd/system: skipped")
        sys.exit(77)
    unittest.main(verbosity=2)
