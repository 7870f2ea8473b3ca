"""The link's frame bytes: A5 5A <payload> B6 6B, no length, no checksum, no
escaping (common/frame.h is the firmware's and the agent's side)."""

START = b"\xa5\x5a"
END = b"\xb6\x6b"


def frame(payload):
    """The bytes on the wire for one payload."""
    return START + bytes(payload) + END
