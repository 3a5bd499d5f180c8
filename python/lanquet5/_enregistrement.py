"""Clock time and recordings: a session as a reader received it, one packet
a line with its receive time, read back the same by lanquet5-client, this
module and tavix-sim --rejoue.

    # lanquet5 enregistrement 1
    # heure de réception (UTC) ; paquet (18 octets en hexadécimal)
    2026-12-13T08:05:01.123Z 00e8030000000102...

Each line is written and flushed as its packet comes, so that a recording
cut by a crash or Ctrl-C keeps every whole line; a last line without its
line feed is the one being written when it was cut, and is dropped.
"""

import datetime
import re
import time

from lanquet5._voies import message_de_faute

ENTETE = "# lanquet5 enregistrement 1"
DEBUT = ENTETE + "\n# heure de réception (UTC) ; paquet (18 octets en hexadécimal)\n"

_EPOQUE = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
_HEURE = re.compile(rb"([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})\.([0-9]{3})Z")
_HEXA = re.compile(rb"[0-9a-fA-F]{36}")


class FichierEnregistrement(ValueError):
    """A recording that cannot be read back.

    str() of it is "FICHIER, ligne N : RAISON" (or "FICHIER : RAISON"), in
    French, as lanquet5-client and tavix-sim say it. fichier, ligne (None
    for the file as a whole) and raison hold the parts.
    """

    def __init__(self, fichier, ligne, raison):
        self.fichier, self.ligne, self.raison = fichier, ligne, raison
        super().__init__(message_de_faute(fichier, ligne, raison))


def maintenant():
    """The clock's time now, UTC, to the millisecond (what the C++ readers
    keep too, so that a time reads the same in all of them)."""
    return heure_de_ms(time.time_ns() // 1_000_000)


def heure_de_ms(ms):
    return _EPOQUE + datetime.timedelta(milliseconds=ms)


def iso(heure):
    """YYYY-MM-DDTHH:MM:SS.mmmZ of an aware datetime, in UTC."""
    heure = heure.astimezone(datetime.timezone.utc)
    return "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ" % (heure.year, heure.month, heure.day, heure.hour, heure.minute,
                                                   heure.second, heure.microsecond // 1000)


def lis_iso(texte):
    """The aware datetime of a YYYY-MM-DDTHH:MM:SS.mmmZ text (bytes or str),
    None for any other text, a 25th hour or a 30th of February included."""
    if isinstance(texte, str):
        try:
            texte = texte.encode("ascii")
        except UnicodeEncodeError:
            return None
    m = _HEURE.fullmatch(texte)
    if not m:
        return None
    try:
        champs = [int(g) for g in m.groups()]
        return datetime.datetime(*champs[:6], champs[6] * 1000, tzinfo=datetime.timezone.utc)
    except ValueError:
        return None


def ligne(heure, record):
    """A recording's line for a packet: its receive time and its 18 bytes."""
    return "%s %s\n" % (iso(heure), bytes(record).hex())


def lis(fichier):
    """[(heure, 18 bytes)] of a recording, in order; raises
    FichierEnregistrement, having used none of it."""
    try:
        with open(fichier, "rb") as f:
            donnees = f.read()
    except OSError as e:
        raise FichierEnregistrement(fichier, None, e.strerror or str(e)) from e
    if not donnees:
        raise FichierEnregistrement(fichier, None, "fichier vide")
    if donnees.startswith(b"\xef\xbb\xbf"):
        donnees = donnees[3:]
    lignes = donnees.split(b"\n")
    # What follows the last line feed was being written when it was cut.
    del lignes[-1]
    paquets = []
    for numero, l in enumerate(lignes, 1):
        if l.endswith(b"\r"):
            l = l[:-1]
        if numero == 1:
            if l != ENTETE.encode():
                raise FichierEnregistrement(fichier, numero, "pas un enregistrement de lanquet5 (première ligne "
                                                             "« %s » attendue)" % ENTETE)
            continue
        if not l or l.startswith(b"#"):
            continue
        heure, espace, hexa = l.partition(b" ")
        heure = lis_iso(heure) if espace else None
        if heure is None:
            raise FichierEnregistrement(fichier, numero, "heure AAAA-MM-JJTHH:MM:SS.mmmZ attendue en tête de ligne")
        if not _HEXA.fullmatch(hexa):
            raise FichierEnregistrement(fichier, numero, "36 chiffres hexadécimaux attendus après l'heure")
        record = bytes.fromhex(hexa.decode("ascii"))
        if record[0] != 0:
            raise FichierEnregistrement(fichier, numero, "un paquet commence par 00")
        paquets.append((heure, record))
    return paquets
