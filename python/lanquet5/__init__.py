"""Read the measurement packets of a lanquet5 server.

A lanquet5 server shares one Tavix measurement interface with up to 20
programs on the network. Each measurement cycle it sends every connected
program one packet of 18 bytes: a zero byte, the server's millisecond tick
count (unsigned 32 bits, little-endian, wrapping), and the 13 bytes the
interface replied. The stream has no other framing. A server whose 20
places are taken sends a short text instead, in Windows-1252, and hangs up.

    import lanquet5

    for p in lanquet5.paquets("localhost", 2000):
        print(p.tick, list(p.octets))

Each packet also carries heure, the time it came by this machine's clock
(a datetime in UTC), and heure_iso, the same as 2026-12-13T08:05:01.123Z.
Given a channels file that says what the 13 bytes mean, each packet carries
its values too, by channel name:

    for p in lanquet5.paquets("localhost", 2000, voies="tavix.voies"):
        print(p.heure_iso, p.valeurs["Voie 0"])

A session can be recorded as it comes (enregistre=FICHIER) and read back
later, with its times, by relis(FICHIER).

Only the standard library is used. See lanquet5(7) for the protocol, and
lanquet5.simulateur for what the simulated interface puts in the 13 bytes.
"""

import collections
import errno
import math
import os
import socket
import sys
import time

from lanquet5 import _enregistrement, _voies
from lanquet5._enregistrement import FichierEnregistrement
from lanquet5._voies import FichierVoies, Voie

__all__ = ["Paquet", "Occupe", "Silence", "paquets", "lire", "decode", "texte_serveur", "texte_lisible", "csv",
           "voies", "Voie", "FichierVoies", "relis", "FichierEnregistrement", "entete_csv",
           "PORT", "LONGUEUR", "LONGUEUR_RELEVE"]

__version__ = "0.1.0"
"""The lanquet5 release this module comes with (the project's version)."""

PORT = 2000
"""The TCP port a lanquet5 server listens on unless told otherwise."""

LONGUEUR = 18
"""Bytes in one packet."""

LONGUEUR_RELEVE = 13
"""Bytes of the interface's reply in a packet."""

_TICK = 1
_RELEVE = 5
# What the busy text opens with, which tells it from anything else a peer
# may send before it hangs up.
_TETE_OCCUPE = b"Serveur d'Tavix"
# The busy text is a few dozen bytes and the server hangs up right after it:
# enough is kept for any of it, and no more is waited for once it stops.
_TEXTE_MAX = 1024
_ATTENTE_TEXTE = 2.0


class Paquet(collections.namedtuple("Paquet", "tick octets")):
    """One measurement packet.

    tick: the server's millisecond count when it asked the interface for
    this measurement, an int from 0 to 2**32 - 1 that wraps to 0 (about
    every 49.7 days); the difference of two ticks modulo 2**32 is the time
    between them.

    octets: the 13 bytes of the interface's reply, as bytes, passed on by
    the server unread. Their meaning is the interface's own.

    A packet unpacks as the pair it always was (tick, octets = p) and
    compares as that pair; beside it, and not part of it:

    heure: when it came, by this machine's clock, a datetime in UTC to the
    millisecond (None for a packet decode() made from bytes alone).
    heure_iso: the same as a text, 2026-12-13T08:05:01.123Z, as the CSV's
    heure_utc column and recordings write it.
    valeurs: given channels (paquets(voies=...)), a dict of each channel's
    value by its name, in the file's order; None otherwise.
    """

    # No __slots__: heure and valeurs live in the instance's dict, so that
    # the tuple stays two long for every program that unpacks it.
    heure = None
    valeurs = None

    def __new__(cls, tick, octets, heure=None, valeurs=None):
        self = super().__new__(cls, tick, octets)
        if heure is not None:
            self.heure = heure
        if valeurs is not None:
            self.valeurs = valeurs
        return self

    @property
    def heure_iso(self):
        return None if self.heure is None else _enregistrement.iso(self.heure)

    def _replace(self, **champs):
        return type(self)(champs.pop("tick", self.tick), champs.pop("octets", self.octets),
                          champs.pop("heure", self.heure), champs.pop("valeurs", self.valeurs), **champs)

    def __reduce__(self):
        return type(self), (self.tick, self.octets, self.heure, self.valeurs)

    def __repr__(self):
        texte = "Paquet(tick=%r, octets=%r" % (self.tick, self.octets)
        if self.heure is not None:
            texte += ", heure_iso=%r" % self.heure_iso
        if self.valeurs is not None:
            texte += ", valeurs=%r" % (self.valeurs,)
        return texte + ")"

    def record(self):
        """The 18 bytes as they came on the stream."""
        return b"\0" + self.tick.to_bytes(4, "little") + bytes(self.octets)


class Occupe(Exception):
    """The server had no place left: all 20 are taken.

    octets: what the server said, as it came. texte: the same decoded from
    Windows-1252, control characters included, for instance "Serveur
    d'Tavix <TAVIX ... present sur poste-12>; Tavix occupé, rappeler ! "
    followed by a carriage return and "l". lisible: the same for a terminal
    (see texte_lisible), which is also what str() of the exception gives, so
    that printing it can never move the cursor.
    """

    def __init__(self, octets):
        self.octets = bytes(octets)
        self.texte = texte_serveur(self.octets)
        self.lisible = texte_lisible(self.octets)
        super().__init__(self.lisible)


class Silence(TimeoutError):
    """No packet came for the delai given to paquets() or lire().

    A server whose interface is unplugged, switched off or held keeps its
    clients connected and sends nothing until it answers again; so does a
    peer that is no lanquet5 server and never speaks. delai: the seconds
    waited. recus: the packets received before the silence.

    A subclass of TimeoutError (so of OSError too): an except clause for
    either catches it.
    """

    def __init__(self, delai, recus, ou="", message=None):
        self.delai = delai
        self.recus = recus
        super().__init__(message or "no packet for %g s%s after %d packet%s: is the interface plugged in "
                                    "and switched on?" % (delai, ou, recus, "" if recus == 1 else "s"))


def _verifie_delai(delai):
    """delai as a float, or None; ValueError when it is no positive number."""
    if delai is None:
        return None
    if isinstance(delai, bool) or not isinstance(delai, (int, float)) or not math.isfinite(delai) or delai <= 0:
        raise ValueError("delai must be a positive number of seconds, or None to wait for ever, not %r" % (delai,))
    return float(delai)


def voies(fichier):
    """The channels a channels file describes, as a list of Voie in the
    file's order.

    The file says, one channel a line, which of the 13 reply bytes hold a
    value and how to make it a number in a unit (see lanquet5(7)):

        # nom  ; octets ; ordre ; a            ; b ; unité
        Voie 0 ; 1-2    ; petit ; 0,0012210012 ; 0 ; V

    Raises FichierVoies (a ValueError) when the file cannot be read or has
    any fault, with the file's name, the line and the reason, as
    lanquet5-client says them: "tavix.voies, ligne 3 : ordre « little » :
    petit ou gros attendu". No part of a faulty file is used.
    """
    return _voies.charge(os.fspath(fichier))


def _verifie_voies(choix):
    """A list of Voie from a channels file's name or a list of Voie; None
    for None."""
    if choix is None:
        return None
    if isinstance(choix, (str, bytes, os.PathLike)):
        return voies(choix)
    liste = list(choix) if isinstance(choix, (list, tuple)) else None
    if not liste or not all(isinstance(v, Voie) for v in liste):
        raise TypeError("voies must be a channels file's name or the list lanquet5.voies() gives, not %r" % (choix,))
    return liste


def _avec_valeurs(paquet, liste):
    if liste is not None:
        paquet.valeurs = {v.nom: v.valeur(paquet.octets) for v in liste}
    return paquet


class _Enregistreur:
    """A recording being written: created, never overwritten, each line
    flushed as its packet comes; taken away again if no packet came, so
    that a run that got nothing leaves nothing behind."""

    def __init__(self, chemin):
        self.chemin = chemin
        self.nombre = 0
        self.fichier = open(chemin, "x", encoding="utf-8", newline="\n")
        try:
            self.fichier.write(_enregistrement.DEBUT)
            self.fichier.flush()
        except BaseException:
            self.ferme()
            raise

    def ecrit(self, paquet):
        self.fichier.write(_enregistrement.ligne(paquet.heure, paquet.record()))
        self.fichier.flush()
        self.nombre += 1

    def ferme(self):
        if self.fichier.closed:
            return
        self.fichier.close()
        if self.nombre == 0:
            try:
                os.remove(self.chemin)
            except OSError:
                pass


def _verifie_enregistre(chemin):
    """The recording's path, refused at once when a file is there already:
    a typo must not cost a session recorded before."""
    if chemin is None:
        return None
    chemin = os.fspath(chemin)
    if os.path.lexists(chemin):
        raise FileExistsError(errno.EEXIST, "a file is there already; the recording needs a new name", chemin)
    return chemin


def _enregistre(flux, chemin):
    enregistreur = _Enregistreur(chemin)
    try:
        for p in flux:
            enregistreur.ecrit(p)
            yield p
    finally:
        enregistreur.ferme()
        if hasattr(flux, "close"):
            flux.close()


def relis(fichier, voies=None):
    """The packets of a recording (paquets(enregistre=...), python3 -m
    lanquet5 --enregistre, lanquet5-client --enregistre), as a list of
    Paquet in the order they came, each with the heure it came at.

    voies: a channels file's name, or the list voies() gives: each packet
    then has its valeurs, as from paquets().

    A last line cut short (the recording stopped by a crash or Ctrl-C as it
    was written) is left out. Raises FichierEnregistrement (a ValueError)
    when the file cannot be read or a line is no packet's, with its line
    and the reason in French; none of the file is used then.

        for p in lanquet5.relis("seance.lq5", voies="tavix.voies"):
            print(p.heure_iso, p.valeurs["Voie 0"])
    """
    liste = _verifie_voies(voies)
    return [_avec_valeurs(decode(record)._replace(heure=heure), liste)
            for heure, record in _enregistrement.lis(os.fspath(fichier))]


def texte_serveur(octets):
    """A text of the server's, bytes in Windows-1252, as a str.

    The five bytes the code page leaves undefined (0x81, 0x8D, 0x8F, 0x90,
    0x9D) become U+FFFD, the replacement character."""
    return bytes(octets).decode("cp1252", errors="replace")


def texte_lisible(octets):
    """A text of the server's for a terminal: decoded from Windows-1252, with
    control characters and undefined bytes shown as escapes (\\r, \\n,
    \\t, \\\\, \\xHH), so that nothing it sent can move the cursor or go
    unseen."""
    out = []
    for b in bytes(octets):
        c = texte_serveur(bytes([b]))
        if b in (0x0D, 0x0A, 0x09, 0x5C):
            out.append({0x0D: "\\r", 0x0A: "\\n", 0x09: "\\t", 0x5C: "\\\\"}[b])
        elif b < 0x20 or b == 0x7F or c == "\ufffd":
            out.append("\\x%02X" % b)
        else:
            out.append(c)
    return "".join(out)


def decode(record):
    """The Paquet in 18 bytes as they come on the stream.

    Raises ValueError when the record is not 18 bytes long or does not
    start with the zero byte every packet starts with."""
    record = bytes(record)
    if len(record) != LONGUEUR:
        raise ValueError("a lanquet5 packet is %d bytes, not %d" % (LONGUEUR, len(record)))
    if record[0] != 0:
        raise ValueError("a lanquet5 packet starts with a zero byte, not 0x%02x" % record[0])
    tick = int.from_bytes(record[_TICK:_RELEVE], "little")
    return Paquet(tick, record[_RELEVE:])


def _lecteur(source):
    """A function that reads at most n bytes from a socket or a binary file,
    b"" at the end."""
    if hasattr(source, "recv"):
        return source.recv
    if hasattr(source, "read1"):
        return source.read1
    return source.read


def _reste_du_texte(source, debut):
    """The busy text, from its first bytes to the server's hang-up."""
    texte = bytearray(debut)
    if hasattr(source, "settimeout"):
        source.settimeout(_ATTENTE_TEXTE)
    lit = _lecteur(source)
    try:
        while len(texte) < _TEXTE_MAX:
            morceau = lit(_TEXTE_MAX - len(texte))
            if not morceau:
                break
            texte += morceau
    except OSError:
        # A reset or a silence after the text: what came is all there is.
        pass
    return bytes(texte)


def lire(source, delai=None, voies=None, enregistre=None, _ou="", _debut=None):
    """Packets from an open stream: a connected socket, or a binary file
    that holds a recorded stream.

    A generator of Paquet, reading whole 18-byte records however the
    network cuts them. It ends when the stream ends (a record cut short by
    the end is dropped). Raises Occupe when the stream is a busy server's
    text, and ValueError when the stream is not a lanquet5 one, or a record
    does not start with a zero byte (the stream is out of step).

    delai: for a socket, the seconds a packet may take to come, counted from
    the previous one (from the call for the first); when it passes, Silence
    is raised. A packet trickling in byte by byte counts as none until it is
    whole. None (the default) waits for ever, or for the socket's own
    timeout on each receive, which stays in force beside it.

    voies, enregistre: as for paquets()."""
    delai = _verifie_delai(delai)
    if delai is not None and not hasattr(source, "settimeout"):
        raise ValueError("delai needs a socket; a file is read as fast as it can be")
    liste = _verifie_voies(voies)
    enregistre = _verifie_enregistre(enregistre)
    flux = _lire(source, delai, liste, _ou, _debut)
    return flux if enregistre is None else _enregistre(flux, enregistre)


def _lire(source, delai, liste, _ou, _debut):
    lit = _lecteur(source)
    # The socket's own limit on each receive, kept beside the delai.
    propre = source.gettimeout() if delai is not None else None
    tampon = bytearray()
    recus = 0
    # The first packet's time runs from the caller's start (paquets() counts
    # its connection), each next one's from the one before.
    echeance = None
    if delai is not None:
        echeance = (time.monotonic() if _debut is None else _debut) + delai
    while True:
        while len(tampon) < LONGUEUR:
            silence = False
            if echeance is not None:
                reste = echeance - time.monotonic()
                if reste <= 0:
                    raise Silence(delai, recus, _ou)
                silence = propre is None or reste <= propre
                source.settimeout(reste if silence else propre)
            try:
                morceau = lit(4096)
            except ConnectionResetError:
                morceau = b""
            except socket.timeout:
                if silence:
                    raise Silence(delai, recus, _ou) from None
                raise
            if not morceau:
                return
            # A packet came when its last byte did.
            heure = _enregistrement.maintenant()
            tampon += morceau
            if recus == 0 and tampon[0] != 0:
                texte = _reste_du_texte(source, tampon)
                if texte.startswith(_TETE_OCCUPE):
                    raise Occupe(texte)
                raise ValueError("this is not a lanquet5 server; it sent %d bytes: %r" % (len(texte), texte[:80]))
        record = bytes(tampon[:LONGUEUR])
        del tampon[:LONGUEUR]
        if record[0] != 0:
            raise ValueError("after %d packet%s, one starts with 0x%02x instead of 0: the stream is out of step"
                             % (recus, "" if recus == 1 else "s", record[0]))
        recus += 1
        if echeance is not None:
            echeance = time.monotonic() + delai
        yield _avec_valeurs(decode(record)._replace(heure=heure), liste)


def paquets(host="localhost", port=PORT, timeout=None, delai=None, voies=None, enregistre=None):
    """Connects to a lanquet5 server and yields its packets as they come.

    A generator of Paquet(tick, octets). The connection is opened at the
    first next() and closed when the generator ends or is closed (a for
    loop left by break, or the generator dropped).

    host, port: where the server is, "localhost" and 2000 by default.
    timeout: seconds to wait for the connection and then for each piece of
    the stream, None (the default) for no limit. A server whose interface
    has gone silent keeps its clients connected and sends nothing until it
    answers again, so without a limit the generator waits that long.
    delai: seconds that may pass with no packet, counted from the previous
    packet (from the first next() for the first, connection included);
    when they do, Silence (a TimeoutError) is raised and the connection
    closed. None (the default): wait for ever, as a live graph wants; a
    program that must not hang on an unplugged interface gives one, say 5:

        try:
            for p in lanquet5.paquets("localhost", 2000, delai=5):
                print(p.tick)
        except lanquet5.Silence as e:
            print(e)

    voies: a channels file's name, or the list voies() gives: each packet
    then has valeurs, a dict of each channel's value by its name.

        for p in lanquet5.paquets("localhost", 2000, voies="tavix.voies"):
            print(p.heure_iso, p.valeurs["Voie 0"])

    enregistre: a file to record the session in as it comes, one line a
    packet with its time, which relis() reads back. The file must not be
    there yet (FileExistsError at the call otherwise): an earlier recording
    is never written over. It is left out if no packet came.

    Raises Occupe when the server has no place left, ValueError when what
    comes is no lanquet5 stream, OSError when the connection cannot be made
    or fails (socket.timeout, a subclass, when the timeout passes). The
    generator ends when the server closes the connection.
    """
    # Checked at the call, not at the first next(), where the mistake would
    # be far from its line.
    delai = _verifie_delai(delai)
    liste = _verifie_voies(voies)
    enregistre = _verifie_enregistre(enregistre)
    flux = _paquets(host, port, timeout, delai, liste)
    return flux if enregistre is None else _enregistre(flux, enregistre)


def _paquets(host, port, timeout, delai, liste):
    ou = " from %s port %d" % (host, port)
    attente = timeout
    if delai is not None and (timeout is None or delai < timeout):
        attente = delai
    debut = time.monotonic()
    try:
        s = socket.create_connection((host, port), timeout=attente)
    except socket.timeout:
        if attente != timeout:
            raise Silence(delai, 0, ou, "no connection to %s port %d after %g s" % (host, port, delai)) from None
        raise
    with s:
        s.settimeout(timeout)
        yield from _lire(s, delai, liste, ou, debut)


def _ligne_csv(paquet, precedent, liste=None):
    ecart = "" if precedent is None else str((paquet.tick - precedent) % 2**32)
    champs = [str(paquet.tick), paquet.heure_iso or "", ecart]
    # %.10g as lanquet5-client's printf writes them, so both CSVs agree.
    champs += ["%.10g" % v.valeur(paquet.octets) for v in liste or ()]
    champs += [str(b) for b in paquet.octets]
    return ",".join(champs) + "\n"


def _ligne_texte(paquet, precedent, liste=None):
    ecart = "-" if precedent is None else "+%d" % ((paquet.tick - precedent) % 2**32)
    texte = "%10d %7s ms  %s" % (paquet.tick, ecart, " ".join("%02x" % b for b in paquet.octets))
    for v in liste or ():
        texte += "  %s=%s" % (v.nom, "%.6g" % v.valeur(paquet.octets))
        if v.unite:
            texte += " " + v.unite
    return texte + "\n"


def entete_csv(liste=None):
    """The CSV's header line, with a column for each channel of liste (a
    list of Voie) before the bytes."""
    return ",".join(["tick", "heure_utc", "ms_since_previous"] + [v.entete for v in liste or ()]
                    + ["b%d" % i for i in range(LONGUEUR_RELEVE)]) + "\n"


ENTETE_CSV = entete_csv()
"""The header line of the CSV that csv() and lanquet5-client --csv write."""


def csv(host="localhost", port=PORT, sortie=None, nombre=None, flux=None, voies=None):
    """Writes a server's packets as CSV, the columns lanquet5-client --csv
    writes: a header line, then one row per packet,

        tick,heure_utc,ms_since_previous,b0,b1,...,b12

    the tick and the 13 bytes in decimal, heure_utc the time the packet
    came (2026-12-13T08:05:01.123Z, UTC), ms_since_previous the milliseconds
    since the previous packet by the ticks (empty on the first row).

    voies: a channels file's name, or the list voies() gives: a column for
    each channel's value comes before b0, headed "nom (unité)", as in

        tick,heure_utc,ms_since_previous,Numéro,Voie 0 (V),...,b0,...,b12

    sortie: a text file, sys.stdout by default; each row is flushed as it
    is written. nombre: stop after that many packets (None: until the
    server closes the connection). flux: packets to write instead of
    connecting to host and port, for instance relis(a_recording).

    Returns the number of packets written. Raises what paquets() raises.
    """
    sortie = sys.stdout if sortie is None else sortie
    liste = _verifie_voies(voies)
    flux = flux if flux is not None else paquets(host, port)
    return _ecrit(flux, sortie, nombre, lambda p, precedent: _ligne_csv(p, precedent, liste), entete_csv(liste))


def _ecrit(flux, sortie, nombre, ligne, entete):
    ecrits = 0
    precedent = None
    if entete:
        sortie.write(entete)
        sortie.flush()
    try:
        for p in flux:
            if nombre is not None and ecrits >= nombre:
                break
            sortie.write(ligne(p, precedent))
            sortie.flush()
            precedent = p.tick
            ecrits += 1
            if nombre is not None and ecrits >= nombre:
                break
    finally:
        if hasattr(flux, "close"):
            flux.close()
    return ecrits
