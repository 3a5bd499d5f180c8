"""The channels file: what the 13 reply bytes mean, as a teacher writes it
from the instrument maker's documentation. lanquet5-client and the relay
read the same files with the same rules and the same messages (the French
the teacher reads), so that a file one refuses no other takes.

    # nom      ; octets ; ordre ; a            ; b ; unité
    Voie 0     ; 1-2    ; petit ; 0,0012210012 ; 0 ; V
"""

import collections
import math
import re

NOMBRE_MAX = 13
TAILLE_MAX = 64 * 1024
_NOM_MAX = 40
_UNITE_MAX = 20

# ASCII digits only, both separators, no "nan", "inf" or "1_000", which
# float() would take and the C++ readers do not.
_NOMBRE = re.compile(r"[+-]?([0-9]+([.,][0-9]*)?|[.,][0-9]+)([eE][+-]?[0-9]+)?")
_OCTETS = re.compile(r"([0-9]{1,2})(-([0-9]{1,2}))?")
_BLANCS = " \t"


class FichierVoies(ValueError):
    """A channels file that cannot be used, refused whole.

    str() of it is "FICHIER, ligne N : RAISON" (or "FICHIER : RAISON" where
    no line is at fault), in French, as lanquet5-client says it. fichier,
    ligne (None for the file as a whole) and raison hold the parts.
    """

    def __init__(self, fichier, ligne, raison):
        self.fichier, self.ligne, self.raison = fichier, ligne, raison
        super().__init__(message_de_faute(fichier, ligne, raison))


def message_de_faute(fichier, ligne, raison):
    """A faulty file's message as every reader words it: "FICHIER, ligne N :
    RAISON", or "FICHIER : RAISON" where no line is at fault."""
    if ligne is None:
        return "%s : %s" % (fichier, raison)
    return "%s, ligne %d : %s" % (fichier, ligne, raison)


class Voie(collections.namedtuple("Voie", "nom premier dernier gros a b unite")):
    """One channel: its name, the bytes of the reply that hold its raw value
    (premier to dernier, counted from 0), their order (gros: the most
    significant first), and value = a * raw + b, in unite ("" for none)."""

    __slots__ = ()

    def brut(self, releve):
        """The raw value, an unsigned int, in a 13-byte reply."""
        return int.from_bytes(bytes(releve[self.premier:self.dernier + 1]), "big" if self.gros else "little")

    def valeur(self, releve):
        """a * raw + b, a float."""
        return self.a * self.brut(releve) + self.b

    @property
    def entete(self):
        """The CSV column's heading: "nom (unité)", or the name alone."""
        return "%s (%s)" % (self.nom, self.unite) if self.unite else self.nom


class _Faute(Exception):
    def __init__(self, ligne, raison):
        super().__init__(raison)
        self.ligne, self.raison = ligne, raison


def _interdit(texte):
    return any(c in ',";' or ord(c) < 0x20 or ord(c) == 0x7F for c in texte)


def _nombre(texte):
    if not _NOMBRE.fullmatch(texte):
        return None
    try:
        v = float(texte.replace(",", "."))
    except ValueError:
        return None
    # A number too small for a double is refused as too large ones are, as
    # the C++ readers' conversion does, rather than read as 0.
    if not math.isfinite(v) or (v == 0 and any(c in "123456789" for c in _NOMBRE.fullmatch(texte).group(1))):
        return None
    return v


def _ligne(texte, avant):
    champs = [c.strip(_BLANCS) for c in texte.split(";")]
    if len(champs) != 6:
        raise ValueError("6 champs attendus (nom ; octets ; ordre ; a ; b ; unité), %d trouvés" % len(champs))
    nom, octets, ordre, a, b, unite = champs
    if not nom:
        raise ValueError("nom vide")
    if len(nom) > _NOM_MAX:
        raise ValueError("nom trop long (40 caractères au plus)")
    if _interdit(nom):
        raise ValueError("caractère interdit dans le nom (, \" ; ou contrôle)")
    if nom in avant:
        raise ValueError("nom « %s » déjà pris à la ligne %d" % (nom, avant[nom]))
    m = _OCTETS.fullmatch(octets)
    premier = int(m.group(1)) if m else 0
    dernier = int(m.group(3)) if m and m.group(3) else premier
    if not m or not premier <= dernier <= 12 or dernier - premier >= 4:
        raise ValueError("octets « %s » : N ou N-M attendus, de 0 à 12, 4 octets au plus" % octets)
    if ordre not in ("petit", "gros"):
        raise ValueError("ordre « %s » : petit ou gros attendu" % ordre)
    coefficients = []
    for lettre, champ in (("a", a), ("b", b)):
        v = _nombre(champ)
        if v is None:
            raise ValueError("%s « %s » : nombre attendu" % (lettre, champ))
        coefficients.append(v)
    if len(unite) > _UNITE_MAX:
        raise ValueError("unité trop longue (20 caractères au plus)")
    if _interdit(unite):
        raise ValueError("caractère interdit dans l'unité (, \" ; ou contrôle)")
    return Voie(nom, premier, dernier, ordre == "gros", coefficients[0], coefficients[1], unite)


def lis_voies(donnees):
    """The channels in a file's bytes, as a list of Voie; raises _Faute
    (ligne None for the file as a whole)."""
    if len(donnees) > TAILLE_MAX:
        raise _Faute(None, "fichier trop grand (64 Kio au plus)")
    if donnees.startswith(b"\xef\xbb\xbf"):
        donnees = donnees[3:]
    voies = []
    lignes = {}
    # Lines end at LF alone; a CR before it is Notepad's and goes. split()
    # leaves one empty piece after a last LF, which is a blank line.
    for numero, brute in enumerate(donnees.split(b"\n"), 1):
        if brute.endswith(b"\r"):
            brute = brute[:-1]
        try:
            texte = brute.decode("utf-8")
        except UnicodeDecodeError:
            raise _Faute(numero, "texte qui n'est pas de l'UTF-8") from None
        utile = texte.strip(_BLANCS)
        if not utile or utile.startswith("#"):
            continue
        try:
            voie = _ligne(utile, lignes)
        except ValueError as e:
            raise _Faute(numero, str(e)) from None
        if len(voies) == NOMBRE_MAX:
            raise _Faute(numero, "plus de 13 voies")
        voies.append(voie)
        lignes[voie.nom] = numero
    if not voies:
        raise _Faute(None, "aucune voie")
    return voies


def charge(fichier):
    """The channels of a file, as a list of Voie; raises FichierVoies."""
    try:
        with open(fichier, "rb") as f:
            donnees = f.read(TAILLE_MAX + 1)
    except OSError as e:
        raise FichierVoies(fichier, None, e.strerror or str(e)) from e
    try:
        return lis_voies(donnees)
    except _Faute as e:
        raise FichierVoies(fichier, e.ligne, e.raison) from None
