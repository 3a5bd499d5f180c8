"""python3 -m lanquet5 [--csv] [--count N] [HOST [PORT]]

Prints a lanquet5 server's packets as lanquet5-client does, in the same
format, with the same options and the same exit statuses; --help says more.
"""

import signal
import socket
import sys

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
  --csv        comma-separated values with a header line:
               tick,ms_since_previous,b0,...,b12
               the bytes in decimal, so that a spreadsheet reads them as
               numbers; ms_since_previous is empty on the first row
  --count N    stop after N packets (N >= 1)
  --help       print this help and exit

A value may also be given as --count=N.

Exit status: 0 the --count packets were received; 1 no connection, the
connection closed before --count was reached, or data that is no lanquet5
packet stream; 2 bad option or argument; 3 the server was busy.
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


def options(argv):
    """(host, port, csv, count) from the command line; raises Usage."""
    host, port, csv, count = "localhost", lanquet5.PORT, False, None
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
                csv = True
            elif nom == "--count":
                if not egal:
                    if i >= len(argv):
                        raise Usage("--count needs a value")
                    valeur = argv[i]
                    i += 1
                try:
                    count = _entier(valeur, 1, None)
                except ValueError:
                    raise Usage("--count needs a whole number of at least 1, not '%s'" % valeur)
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
        host = positionnels[0]
    if len(positionnels) == 2:
        try:
            port = _entier(positionnels[1], 1, 65535)
        except ValueError:
            raise Usage("the port must be a number from 1 to 65535, not '%s'" % positionnels[1])
    return host, port, csv, count


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    try:
        host, port, csv, count = options(argv)
    except Usage as e:
        sys.stderr.write("%s: %s (see python3 -m lanquet5 --help)\n" % (PROG, e))
        return 2
    # Output piped into head or a closed terminal ends the run quietly
    # (Windows has no SIGPIPE: a failed write ends it there).
    if hasattr(signal, "SIGPIPE"):
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    # A line ends in "\n" alone on every system, as lanquet5-client writes
    # it: Windows' standard output would make it "\r\n".
    if hasattr(sys.stdout, "reconfigure"):
        sys.stdout.reconfigure(newline="\n")
    ligne = lanquet5._ligne_csv if csv else lanquet5._ligne_texte
    entete = lanquet5.ENTETE_CSV if csv else None
    try:
        connexion = socket.create_connection((host, port), timeout=ATTENTE_CONNEXION)
    except socket.gaierror as e:
        sys.stderr.write("%s: cannot find host %s: %s\n" % (PROG, host, e.strerror))
        return 1
    except OSError as e:
        sys.stderr.write("%s: cannot connect to %s port %d: %s\n" % (PROG, host, port, e.strerror or e))
        return 1
    with connexion:
        connexion.settimeout(None)
        try:
            recus = lanquet5._ecrit(lanquet5.lire(connexion), sys.stdout, count, ligne, entete)
        except lanquet5.Occupe as e:
            sys.stderr.write("%s: the server is busy, all its places are taken; it says:\n%s\n"
                             % (PROG, e.lisible))
            return 3
        except ValueError as e:
            sys.stderr.write("%s: %s\n" % (PROG, e))
            return 1
        except OSError as e:
            sys.stderr.write("%s: reading from the server: %s\n" % (PROG, e.strerror or e))
            return 1
        except KeyboardInterrupt:
            return 130
    if count is not None and recus == count:
        return 0
    sys.stderr.write("%s: the server closed the connection after %d packet%s\n"
                     % (PROG, recus, "" if recus == 1 else "s"))
    return 1


if __name__ == "__main__":
    sys.exit(main())
