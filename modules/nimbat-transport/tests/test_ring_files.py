"""Rings as other programs meet them: the file checked byte for byte against the
format's tables, a writer written in Python from the same tables, and messages
between processes through the vxl_ functions of a shared object.

The vxl_ functions are reached through the tests' own stand-in for the cam module
(a shared object that links the transport the same way) and through the cam module
itself once it is built.
"""

import ctypes
import os
import struct
import subprocess
import sys
import textwrap
import time

import pytest
import ring_file
import vxl

SUPPORT_DIR = os.path.dirname(os.path.abspath(ring_file.__file__))


@pytest.fixture(params=["stand-in", "cam"])
def vxl_lib_path(request, native_tool):
    """The shared object whose vxl_ functions the test uses: the tests' stand-in, and
    the cam module once it is built."""
    if request.param == "cam":
        try:
            import cam
        except ImportError:
            pytest.skip("module cam is not built")
        return cam.__file__
    return native_tool("libnimbat_vxl_test.so")


@pytest.fixture
def lib(vxl_lib_path):
    return vxl.load(vxl_lib_path)


def fnv_checksum(data):
    h = 0xCBF29CE484222325
    for i, byte in enumerate(data):
        if 8 <= i < 16:
            continue
        h = ((h ^ byte) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def payload_index(data):
    """The index of an intact test message, else None."""
    if len(data) < 16 or struct.unpack_from("<Q", data, 8)[0] != fnv_checksum(data):
        return None
    return struct.unpack_from("<Q", data, 0)[0]


def file_bytes(path):
    with open(path, "rb") as f:
        return f.read()


@pytest.mark.parametrize(
    "slots, max_payload, stride, size",
    [(64, 2048, 2064, 132352), (4, 1, 24, 256 + 4 * 24), (2, 9, 32, 320), (3, 16, 32, 352)],
)
def test_cpp_writer_lays_out_the_file_as_the_tables_say(lib, ring_channel, slots, max_payload, stride, size):
    channel = ring_channel("layout")
    assert ring_file.stride_for(max_payload) == stride
    writer = lib.vxl_writer_create(channel.encode(), slots, max_payload)
    assert writer
    path = ring_file.channel_path(channel)
    assert len(file_bytes(path)) == size
    assert file_bytes(path) == ring_file.expected_file(channel, slots, max_payload)
    lib.vxl_writer_destroy(writer)


def test_three_publishes_into_two_slots_byte_for_byte(lib, ring_channel):
    channel = ring_channel("three")
    writer = lib.vxl_writer_create(channel.encode(), 2, 16)
    messages = [b"one", b"", b"sixteen-bytes!!!"]
    for m in messages:
        assert lib.vxl_writer_publish(writer, m, len(m)) == 0
    data = file_bytes(ring_file.channel_path(channel))
    header = ring_file.read_header(data)
    assert (header["write_seq"], header["notify"], header["waiters"]) == (3, 3, 0)
    assert [ring_file.read_slot(data, i, 32)[0] for i in range(2)] == [3, 2]
    assert ring_file.read_slot(data, 0, 32)[2] == b"sixteen-bytes!!!"
    # A slot's free space keeps older bytes; message 3 covers message 1 whole here.
    expected = bytearray(ring_file.expected_file(channel, 2, 16, messages))
    assert data == bytes(expected)
    lib.vxl_writer_destroy(writer)


def test_channel_paths_agree_with_the_tables(lib):
    for name in ["cam/detections", "", "a/b/c", "A-Z.a_z", "x" * 490]:
        out = ctypes.create_string_buffer(512)
        assert lib.vxl_channel_to_path(name.encode(), out, 512) == 0
        assert out.value.decode() == ring_file.channel_path(name)
    for bad in ["with space", "colon:", "grün", "x" * 491]:
        out = ctypes.create_string_buffer(512)
        assert lib.vxl_channel_to_path(bad.encode(), out, 512) == -1
        with pytest.raises(ValueError):
            ring_file.channel_path(bad)
    # "a/b" and "a_2Fb" name one file.
    assert ring_file.channel_path("a/b") == ring_file.channel_path("a_2Fb")


def test_python_reader_follows_the_cpp_publisher_program(native_tool, ring_channel):
    channel = ring_channel("pyreader")
    publisher = subprocess.Popen(
        [native_tool("nimbat_publisher"), "raw", "--channel", channel, "--slots", "1024", "--count", "300",
         "--size", "100", "--interval-us", "300"],
        stdout=subprocess.PIPE, text=True)
    assert publisher.stdout.readline().strip() == "ready"
    reader = ring_file.RingReader(channel)
    got = []
    while len(got) < 300:
        payload = reader.recv_until(60.0)
        assert payload is not None, f"stalled after {len(got)} messages"
        got.append(payload_index(payload))
    assert got == list(range(1, 301))
    assert publisher.wait(60) == 0
    reader.close()


def test_cpp_reader_in_this_process_gets_every_message_of_the_program(lib, native_tool, ring_channel):
    channel = ring_channel("ctypes_reader")
    reader = vxl.Reader(lib, channel)  # opened before any writer exists
    assert reader.recv() is None
    publisher = subprocess.Popen(
        [native_tool("nimbat_publisher"), "raw", "--channel", channel, "--slots", "1024", "--count", "400",
         "--size", "64", "--interval-us", "200"])
    got = []
    deadline = time.monotonic() + 60
    while len(got) < 400 and time.monotonic() < deadline:
        payload = reader.recv(timeout_us=100_000)
        if payload is not None:
            got.append(payload_index(payload))
    assert got == list(range(1, 401))
    assert publisher.wait(60) == 0
    reader.close()


# A reader in a process of its own: waits (up to a minute) for `count` messages and
# prints them on one line, or "timeout"; with `echo`, it first prints each message on
# a line of its own as soon as it has it.
READER_SCRIPT = textwrap.dedent(
    """
    import struct, sys, time
    sys.path.insert(0, {support!r})
    import vxl
    lib = vxl.load({lib!r})
    reader = vxl.Reader(lib, {channel!r})
    print("ready", flush=True)
    got = []
    deadline = time.monotonic() + 60
    while len(got) < {count} and time.monotonic() < deadline:
        payload = reader.recv(timeout_us=30_000_000)
        if payload is not None:
            got.append(payload)
            if {echo!r}:
                print(payload.decode(), flush=True)
    print(" ".join(p.decode() for p in got) if len(got) == {count} else "timeout", flush=True)
    """
)


def start_reader_process(vxl_lib_path, channel, count, echo=False):
    script = READER_SCRIPT.format(support=SUPPORT_DIR, lib=vxl_lib_path, channel=channel, count=count, echo=echo)
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True)
    assert child.stdout.readline().strip() == "ready"
    return child


def wait_for_sleeping_reader(path, timeout_s=60.0):
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        with open(path, "rb") as f:
            data = f.read(ring_file.HEADER_SIZE)
        if len(data) == ring_file.HEADER_SIZE and ring_file.read_header(data)["waiters"] > 0:
            return True
        time.sleep(0.001)
    return False


def test_python_writer_wakes_a_cpp_reader_in_another_process(vxl_lib_path, ring_channel):
    channel = ring_channel("pywriter")
    writer = ring_file.RingWriter(channel, 8, 64)
    child = start_reader_process(vxl_lib_path, channel, 3)
    # The reader sleeps on the ring with a 30 s timeout; only the futex wake of the
    # Python writer can get it the messages in time.
    assert wait_for_sleeping_reader(writer.path)
    start = time.monotonic()
    for word in [b"alpha", b"beta", b"gamma"]:
        writer.publish(word)
        time.sleep(0.01)
    assert child.stdout.readline().strip() == "alpha beta gamma"
    assert time.monotonic() - start < 20
    assert child.wait(60) == 0
    writer.close()


def test_python_writer_restart_wakes_the_reader_and_is_followed(vxl_lib_path, ring_channel):
    channel = ring_channel("pyrestart")
    first = ring_file.RingWriter(channel, 8, 64)
    for word in [b"old1", b"old2", b"old3"]:
        first.publish(word)
    child = start_reader_process(vxl_lib_path, channel, 4)
    assert wait_for_sleeping_reader(first.path)
    second = ring_file.RingWriter(channel, 8, 64)  # same geometry, sequence back to 0
    second.publish(b"new1")
    assert child.stdout.readline().strip() == "old1 old2 old3 new1"
    assert child.wait(60) == 0
    first.close()
    second.close()


def test_ctypes_writer_feeds_a_reader_in_another_process(lib, vxl_lib_path, ring_channel):
    channel = ring_channel("ctypes_writer")
    writer = lib.vxl_writer_create(channel.encode(), 16, 64)
    assert writer
    child = start_reader_process(vxl_lib_path, channel, 50, echo=True)
    words = [f"m{i}".encode() for i in range(50)]
    # The writer wraps the ring three times. It keeps at most half the ring ahead of
    # what the reader has echoed: a reader that the machine's load holds up for a
    # few milliseconds would otherwise be lapped and rightly skip what was overwritten.
    ahead = 8
    echoed = []
    for i, w in enumerate(words):
        if i >= ahead:
            echoed.append(child.stdout.readline().strip())
        assert lib.vxl_writer_publish(writer, w, len(w)) == 0
        time.sleep(0.002)
    echoed += [child.stdout.readline().strip() for _ in range(ahead)]
    assert echoed == [w.decode() for w in words]
    assert child.stdout.readline().split() == [w.decode() for w in words]
    assert child.wait(60) == 0
    lib.vxl_writer_destroy(writer)


def test_wait_many_delivers_through_a_python_callback(lib, ring_channel):
    channels = [ring_channel("many") for _ in range(3)]
    writers = [lib.vxl_writer_create(c.encode(), 4, 64) for c in channels]
    readers = (ctypes.c_void_p * 3)(*[lib.vxl_reader_open(c.encode()) for c in channels])
    got = []

    @vxl.RECV_FN
    def take(index, data, length, user):
        got.append((index, ctypes.string_at(data, length)))
        return 0

    lib.vxl_writer_publish(writers[2], b"two", 3)
    lib.vxl_writer_publish(writers[0], b"zero", 4)
    control = ctypes.c_uint32(0)
    assert lib.vxl_reader_recv_wait_many_with_control(readers, 3, ctypes.byref(control), 0, take, None, 1000) == 2
    assert got == [(0, b"zero"), (2, b"two")]
    for r in readers:
        lib.vxl_reader_close(r)
    for w in writers:
        lib.vxl_writer_destroy(w)


def test_the_shared_object_exports_exactly_the_ring_functions(vxl_lib_path):
    out = subprocess.run(["nm", "-D", "--defined-only", vxl_lib_path], capture_output=True, text=True, check=True)
    exported = sorted(line.split()[-1] for line in out.stdout.splitlines() if line.split()[1] in "TtDdBbRr")
    # A Python module exports its entry point besides; nothing else of the transport.
    assert [name for name in exported if not name.startswith("PyInit_")] == vxl.NAMES
