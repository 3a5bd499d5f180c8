"""What the simulated interface, tavix-sim, puts in the 13 bytes.

This is the simulator's meaning only. A real Tavix interface's bytes mean
what its maker says they mean; the server passes them on unread.

The simulator's reply to its k-th measurement request (k from 0):

    byte 0        k modulo 256, a sequence number
    bytes 1..12   channels 0 to 5: six 12-bit readings, each as a 16-bit
                  little-endian number (its high nibble always 0),
                  channel j = (k * (j + 1) * 37 + j * 683) & 0x0FFF

so each channel is a sawtooth of its own slope and phase.

    import lanquet5, lanquet5.simulateur as sim

    for p in lanquet5.paquets():
        print(sim.sequence(p.octets), sim.canaux(p.octets))
"""

__all__ = ["CANAUX", "sequence", "canaux", "releve"]

CANAUX = 6
"""Channels in a reply of the simulator's."""


def sequence(octets):
    """The reply's sequence number, k modulo 256 (byte 0)."""
    return octets[0]


def canaux(octets):
    """The six channels of a reply of the simulator's, as a list of ints
    from 0 to 4095 (bytes 1 and 2 for channel 0, 3 and 4 for channel 1, ...)."""
    return [octets[1 + 2 * j] | octets[2 + 2 * j] << 8 for j in range(CANAUX)]


def releve(k):
    """The 13 bytes the simulator sends in reply to its k-th request."""
    k &= 0xFFFFFFFF
    octets = bytearray([k & 0xFF])
    for j in range(CANAUX):
        v = (k * (j + 1) * 37 + j * 683) & 0x0FFF
        octets += bytes([v & 0xFF, v >> 8])
    return bytes(octets)
