"""python3 -m lanquet5 [--csv] [--count N] [--voies F] [--delai S] [--enregistre F] [HOST [PORT]]

Prints a lanquet5 server's packets as lanquet5-client does, in the same
format, with the same options and the same exit statuses; --help says more.
"""

import re
import signal
import socket
import sys
import time

import lanquet5

PROG = "lanquet5"
# As long as lanquet5-client waits for a server that does not answer.
ATTENTE_CONNEXION = 10.0

AIDE = """\
Usage: python3 -m lanquet5 [OPTION]... [HOST [PORT]]
Connects to a lanquet5 server (default localhost, port 2000) and prints one
line per measurement packet it sends, as lanquet5-client does:

  TICK  +MS ms  B0 B1 ... B12

TICK is the server's millisecond tick count when it sent the request, MS the
milliseconds since the previous packet by those ticks ("-" on the first line;
the count wraps at 2^32 and the difference is taken modulo that), and B0..B12
the 13 bytes of the interface's reply in hex, as received.

Options:
  --csv           comma-separated values with a header line:
                  tick,heure_utc,ms_since_previous,b0,...,b12
                  heure_utc the time the packet came, by this machine's
                  clock, in UTC (2026-12-13T08:05:01.123Z); the bytes in
                  decimal, so that a spreadsheet reads them as numbers;
                  ms_since_previous is empty on the first row
  --count N       stop after N packets (N >= 1)
  --voies F       the channels file F says what the bytes mean: each line
                  gets the channels' values after the bytes (NAME=VALUE
                  UNIT), and the CSV a column for each, headed "name (unit)",
                  before b0
  --delai S       give up when no packet has come for S seconds (an
                  interface unplugged or switched off sends nothing)
  --enregistre F  also record the session in the file F, one line a packet
                  with its time, for lanquet5.relis() or tavix-sim --rejoue;
                  F must not exist yet
  --help          print this help and exit

A value may also be given as --count=N, --voies=F, --delai=S, --enregistre=F.

Exit status: 0 the --count packets were received; 1 no connection, the
connection closed before --count was reached, no packet for --delai seconds,
or data that is no lanquet5 packet stream; 2 bad option or argument, a
channels file that cannot be used, or a recording that cannot be created;
3 the server was busy.
"""


class Usage(Exception):
    pass


def _entier(texte, minimum, maximum):
    if not texte.isdigit() or not texte.isascii():
        raise ValueError(texte)
    n = int(texte)
    if n < minimum or (maximum is not None and n > maximum):
        raise ValueError(texte)
    return n


_SECONDES = re.compile(r"([0-9]+([.,][0-9]*)?|[.,][0-9]+)")


def _secondes(texte):
    if not _SECONDES.fullmatch(texte):
        raise ValueError(texte)
    s = float(texte.replace(",", "."))
    if not 0 < s < float("inf"):
        raise ValueError(texte)
    return s


class Options:
    host = "localhost"
    port = lanquet5.PORT
    csv = False
    count = None
    voies = None
    delai = None
    enregistre = None


def options(argv):
    """An Options from the command line; raises Usage."""
    o = Options()
    positionnels = []
    fin_des_options = False
    i = 0
    while i < len(argv):
        arg = argv[i]
        i += 1
        if not fin_des_options and arg == "--":
            fin_des_options = True
            continue
        if not fin_des_options and len(arg) > 1 and arg.startswith("-"):
            nom, egal, valeur = arg.partition("=") if arg.startswith("--") else (arg, "", "")
            if nom == "--help" and not egal:
                sys.stdout.write(AIDE)
                sys.exit(0)
            elif nom == "--csv" and not egal:
                o.csv = True
            elif nom in ("--count", "--voies", "--delai", "--enregistre"):
                if not egal:
                    if i >= len(argv):
                        raise Usage("%s needs a value" % nom)
                    valeur = argv[i]
                    i += 1
                if nom == "--count":
                    try:
                        o.count = _entier(valeur, 1, None)
                    except ValueError:
                        raise Usage("--count needs a whole number of at least 1, not '%s'" % valeur)
                elif nom == "--delai":
                    try:
                        o.delai = _secondes(valeur)
                    except ValueError:
                        raise Usage("--delai needs a number of seconds above 0, not '%s'" % valeur)
                elif not valeur:
                    raise Usage("%s needs a file name" % nom)
                elif nom == "--voies":
                    o.voies = valeur
                else:
                    o.enregistre = valeur
            elif egal and nom in ("--help", "--csv"):
                raise Usage(nom + " takes no value")
            else:
                raise Usage("unknown option '%s'" % nom)
            continue
        positionnels.append(arg)
    if len(positionnels) > 2:
        raise Usage("unexpected argument '%s'" % positionnels[2])
    if positionnels:
        if not positionnels[0]:
            raise Usage("the host name is empty")
        o.host = positionnels[0]
    if len(positionnels) == 2:
        try:
            o.port = _entier(positionnels[1], 1, 65535)
        except ValueError:
            raise Usage("the port must be a number from 1 to 65535, not '%s'" % positionnels[1])
    return o


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    try:
        o = options(argv)
    except Usage as e:
        sys.stderr.write("%s: %s (see python3 -m lanquet5 --help)\n" % (PROG, e))
        return 2
    liste = None
    if o.voies is not None:
        try:
            liste = lanquet5.voies(o.voies)
        except lanquet5.FichierVoies as e:
            sys.stderr.write("%s: %s\n" % (PROG, e))
            return 2
    # Output piped into head or a closed terminal ends the run quietly
    # (Windows has no SIGPIPE: a failed write ends it there).
    if hasattr(signal, "SIGPIPE"):
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    # A line ends in "\n" alone on every system, as lanquet5-client writes
    # it: Windows' standard output would make it "\r\n".
    if hasattr(sys.stdout, "reconfigure"):
        sys.stdout.reconfigure(newline="\n")
    if o.csv:
        def ligne(p, precedent):
            return lanquet5._ligne_csv(p, precedent, liste)
        entete = lanquet5.entete_csv(liste)
    else:
        def ligne(p, precedent):
            return lanquet5._ligne_texte(p, precedent, liste)
        entete = None
    # Created before connecting, so that a name already taken or a folder
    # that cannot be written is said at once, not after the first packet.
    enregistreur = None
    if o.enregistre is not None:
        try:
            enregistreur = lanquet5._Enregistreur(o.enregistre)
        except FileExistsError:
            sys.stderr.write("%s: %s exists already: give the recording another name, so that the one there "
                             "is kept\n" % (PROG, o.enregistre))
            return 2
        except OSError as e:
            sys.stderr.write("%s: cannot create the recording %s: %s\n" % (PROG, o.enregistre, e.strerror or e))
            return 2
    try:
        return _lit(o, ligne, entete, enregistreur)
    finally:
        if enregistreur is not None:
            enregistreur.ferme()


class _EcritureRatee(Exception):
    """The recording could not take a packet: told as such, not as a fault
    of the connection."""


def _enregistre(flux, enregistreur):
    for p in flux:
        try:
            enregistreur.ecrit(p)
        except OSError as e:
            raise _EcritureRatee("cannot write the recording %s after %d packet%s: %s" % (
                enregistreur.chemin, enregistreur.nombre, "" if enregistreur.nombre == 1 else "s",
                e.strerror or e)) from e
        yield p


def _lit(o, ligne, entete, enregistreur):
    debut = time.monotonic()
    attente = ATTENTE_CONNEXION if o.delai is None else min(o.delai, ATTENTE_CONNEXION)
    try:
        connexion = socket.create_connection((o.host, o.port), timeout=attente)
    except socket.gaierror as e:
        sys.stderr.write("%s: cannot find host %s: %s\n" % (PROG, o.host, e.strerror))
        return 1
    except socket.timeout:
        if attente != ATTENTE_CONNEXION:
            sys.stderr.write("%s: no connection to %s port %d after %g s\n" % (PROG, o.host, o.port, o.delai))
        else:
            sys.stderr.write("%s: cannot connect to %s port %d: timed out\n" % (PROG, o.host, o.port))
        return 1
    except OSError as e:
        sys.stderr.write("%s: cannot connect to %s port %d: %s\n" % (PROG, o.host, o.port, e.strerror or e))
        return 1
    ou = " from %s port %d" % (o.host, o.port)
    with connexion:
        connexion.settimeout(None)
        try:
            flux = lanquet5._lire(connexion, o.delai, None, ou, debut)
            if enregistreur is not None:
                flux = _enregistre(flux, enregistreur)
            recus = lanquet5._ecrit(flux, sys.stdout, o.count, ligne, entete)
        except lanquet5.Occupe as e:
            sys.stderr.write("%s: the server is busy, all its places are taken; it says:\n%s\n"
                             % (PROG, e.lisible))
            return 3
        except (lanquet5.Silence, _EcritureRatee) as e:
            sys.stderr.write("%s: %s\n" % (PROG, e))
            return 1
        except ValueError as e:
            sys.stderr.write("%s: %s\n" % (PROG, e))
            return 1
        except OSError as e:
            sys.stderr.write("%s: reading from the server: %s\n" % (PROG, e.strerror or e))
            return 1
        except KeyboardInterrupt:
            return 130
    if o.count is not None and recus == o.count:
        return 0
    sys.stderr.write("%s: the server closed the connection after %d packet%s\n"
                     % (PROG, recus, "" if recus == 1 else "s"))
    return 1


if __name__ == "__main__":
    sys.exit(main())
