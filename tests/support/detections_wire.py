"""The detection message's byte format, written from its tables with struct alone,
to check the C++ codec against an independent reading of the format.

A message is a dict {"timestamp_us", "frame_width", "frame_height", "blobs"}; a blob
is {"opaque", "label" (bytes), "floats" (six uint32 bit patterns: x, y, width,
height, area, confidence)}. Floats travel as bit patterns so that NaN payloads and
signed zeros compare exactly.
"""

import struct

_HEADER = struct.Struct(">qiii")
_BLOB_HEAD = struct.Struct(">qi")
_FLOATS = struct.Struct(">6I")


def float_bits(value):
    return struct.unpack(">I", struct.pack(">f", value))[0]


def blob(label, x=0.0, y=0.0, width=0.0, height=0.0, area=0.0, confidence=0.0, opaque=0):
    """A blob from ordinary floats (a str label is encoded as UTF-8)."""
    if isinstance(label, str):
        label = label.encode()
    return {"opaque": opaque, "label": label, "floats": [float_bits(v) for v in (x, y, width, height, area, confidence)]}


def encode(message):
    out = bytearray(
        _HEADER.pack(message["timestamp_us"], message["frame_width"], message["frame_height"], len(message["blobs"]))
    )
    for b in message["blobs"]:
        out += _BLOB_HEAD.pack(b["opaque"], len(b["label"])) + b["label"] + _FLOATS.pack(*b["floats"])
    return bytes(out)


def decode(data):
    """(bytes consumed, message), or (-1, None) when the bytes are no message."""
    if len(data) < _HEADER.size:
        return -1, None
    timestamp, width, height, count = _HEADER.unpack_from(data)
    if count < 0:
        return -1, None
    message = {"timestamp_us": timestamp, "frame_width": width, "frame_height": height, "blobs": []}
    offset = _HEADER.size
    for _ in range(count):
        if len(data) - offset < _BLOB_HEAD.size:
            return -1, None
        opaque, length = _BLOB_HEAD.unpack_from(data, offset)
        start = offset + _BLOB_HEAD.size
        if length < 0 or len(data) - start < length + _FLOATS.size:
            return -1, None
        label = bytes(data[start : start + length])
        floats = list(_FLOATS.unpack_from(data, start + length))
        message["blobs"].append({"opaque": opaque, "label": label, "floats": floats})
        offset = start + length + _FLOATS.size
    return offset, message


def to_record(message):
    """The message as one line of text, as the C++ tools read it (timestamp, frame,
    count, then per blob: opaque, label in hex or "-", six floats as 8 hex digits)."""
    fields = [message["timestamp_us"], message["frame_width"], message["frame_height"], len(message["blobs"])]
    for b in message["blobs"]:
        fields += [b["opaque"], b["label"].hex() or "-"] + [f"{bits:08x}" for bits in b["floats"]]
    return " ".join(str(f) for f in fields)
