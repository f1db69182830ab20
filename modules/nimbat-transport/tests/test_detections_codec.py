"""The C++ detection codec against an independent struct codec, both ways, on
random messages and on damaged payloads."""

import random
import struct
import subprocess

import detections_wire as wire
import pytest

SPECIAL_FLOAT_BITS = [
    0x00000000,  # 0.0
    0x80000000,  # -0.0
    0x3F800000,  # 1.0
    0x41480000,  # 12.5
    0xC079999A,  # -3.9
    0x7F800000,  # +inf
    0xFF800000,  # -inf
    0x7FC00000,  # quiet NaN
    0x7FA00001,  # signalling NaN with a payload
    0x00000001,  # smallest subnormal
    0x7F7FFFFF,  # largest finite
]


def random_message(rng):
    def float_bits():
        return rng.choice(SPECIAL_FLOAT_BITS) if rng.random() < 0.3 else rng.getrandbits(32)

    def label():
        kind = rng.random()
        if kind < 0.2:
            return b""
        if kind < 0.6:
            return rng.choice([b"red", b"blue", b"ball", b"goal-post_2", "grün".encode()])
        return bytes(rng.getrandbits(8) for _ in range(rng.randrange(1, 40)))

    return {
        "timestamp_us": rng.randrange(-(2**63), 2**63),
        "frame_width": rng.randrange(-(2**31), 2**31),
        "frame_height": rng.randrange(-(2**31), 2**31),
        "blobs": [
            {"opaque": rng.randrange(-(2**63), 2**63), "label": label(), "floats": [float_bits() for _ in range(6)]}
            for _ in range(rng.choice([0, 1, 2, 3, 8]))
        ],
    }


def parse_decoded(line):
    """(result, message) from one output line of the tool's decode mode."""
    tokens = line.split()
    result = int(tokens[0])
    if result < 0:
        return result, None
    timestamp, width, height, count = (int(t) for t in tokens[1:5])
    blobs, rest = [], tokens[5:]
    for i in range(count):
        opaque, label, *floats = rest[i * 8 : (i + 1) * 8]
        blobs.append(
            {
                "opaque": int(opaque),
                "label": b"" if label == "-" else bytes.fromhex(label),
                "floats": [int(f, 16) for f in floats],
            }
        )
    return result, {"timestamp_us": timestamp, "frame_width": width, "frame_height": height, "blobs": blobs}


def run_tool(path, mode, lines):
    done = subprocess.run(
        [path, mode], input="\n".join(lines) + "\n", capture_output=True, text=True, timeout=60, check=True
    )
    out = done.stdout.splitlines()
    assert len(out) == len(lines)
    return out


@pytest.fixture
def codec_tool(native_tool):
    return native_tool("detections_codec_tool")


@pytest.fixture
def messages():
    rng = random.Random(20240611)
    return [random_message(rng) for _ in range(300)]


def test_struct_codec_reads_the_documented_bytes():
    data = bytes.fromhex("0000000000000001 00000280 000001E0 00000001 0000000000000000 00000004") + b"ball"
    data += bytes.fromhex("3F800000" * 6)
    consumed, message = wire.decode(data)
    assert consumed == 60
    assert message["frame_width"] == 640 and message["frame_height"] == 480
    assert message["blobs"][0]["label"] == b"ball"
    assert wire.encode(message) == data


def test_cpp_encodes_what_struct_encodes(codec_tool, messages):
    out = run_tool(codec_tool, "encode", [wire.to_record(m) for m in messages])
    for message, hex_bytes in zip(messages, out):
        assert bytes.fromhex(hex_bytes) == wire.encode(message)


def test_cpp_decodes_what_struct_encodes(codec_tool, messages):
    payloads = [wire.encode(m) for m in messages]
    out = run_tool(codec_tool, "decode", [p.hex() for p in payloads])
    for message, payload, line in zip(messages, payloads, out):
        result, decoded = parse_decoded(line)
        assert result == len(payload)
        assert decoded == message


def damaged_payloads(messages, rng):
    """Truncations, flipped bytes, forged counts and label lengths, and trailing
    junk, derived from valid payloads."""
    for message in messages:
        payload = bytearray(wire.encode(message))
        yield bytes(payload[: rng.randrange(len(payload) + 1)])
        flipped = bytearray(payload)
        flipped[rng.randrange(len(flipped))] ^= 1 << rng.randrange(8)
        yield bytes(flipped)
        for value in (-1, 2**31 - 1, len(message["blobs"]) + 1, rng.getrandbits(31)):
            forged = bytearray(payload)
            struct.pack_into(">i", forged, 16, value)
            yield bytes(forged)
        if message["blobs"]:
            for value in (-1, 2**31 - 1, len(message["blobs"][0]["label"]) + 1):
                forged = bytearray(payload)
                struct.pack_into(">i", forged, 28, value)
                yield bytes(forged)
        yield bytes(payload) + bytes(rng.getrandbits(8) for _ in range(rng.randrange(1, 50)))


def test_both_codecs_agree_on_damaged_payloads(codec_tool, messages):
    rng = random.Random(7)
    payloads = list(damaged_payloads(messages, rng))
    out = run_tool(codec_tool, "decode", [p.hex() for p in payloads])
    failures = 0
    for payload, line in zip(payloads, out):
        result, decoded = parse_decoded(line)
        expected_result, expected = wire.decode(payload)
        assert (result, decoded) == (expected_result, expected), payload.hex()
        failures += result < 0
    # The damage must really exercise the refusals, not only the happy path.
    assert failures > len(payloads) // 3
