"""The ring file format, written from its tables with mmap and struct alone, to check
the C++ rings against an independent reading of the format, and to publish into a
ring from Python as another program on the machine would.

Header (256 bytes, native byte order): magic "QDWV", version 3, slot_count,
slot_stride, max_payload, notify, waiters, reserved (4), write_seq (u64), channel
name (128, NUL-padded), reserved (88). Slot i at 256 + i * stride: seq (u64),
len (u32), reserved (4), payload.
"""

import ctypes
import mmap
import os
import struct
import time

PREFIX = "/dev/shm/nimbat_ring_"
HEADER_SIZE = 256
MAGIC = b"QDWV"
VERSION = 3
HEADER = struct.Struct("=4sIIIIIII Q 128s 88s")
SLOT_HEAD = struct.Struct("=QII")
NOTIFY_OFFSET = 20
WAITERS_OFFSET = 24
WRITE_SEQ_OFFSET = 32
assert HEADER.size == HEADER_SIZE and SLOT_HEAD.size == 16

_ALLOWED = set(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._")


def channel_path(channel):
    """The ring file of a channel ("/" written as "_2F"); ValueError for a bad name."""
    out = PREFIX
    for byte in channel.encode():
        if byte == ord("/"):
            out += "_2F"
        elif byte in _ALLOWED:
            out += chr(byte)
        else:
            raise ValueError(f"character {byte!r} not allowed in a channel name")
    if len(out) + 1 > 512:
        raise ValueError("channel name too long")
    return out


def stride_for(max_payload):
    return (max_payload + 23) & ~7


def file_size(slot_count, max_payload):
    return HEADER_SIZE + slot_count * stride_for(max_payload)


def read_header(data):
    """The header fields of a ring file's bytes, as a dict."""
    (magic, version, slot_count, stride, max_payload, notify, waiters, reserved0, write_seq, name,
     reserved1) = HEADER.unpack_from(data, 0)
    return {
        "magic": magic,
        "version": version,
        "slot_count": slot_count,
        "slot_stride": stride,
        "max_payload": max_payload,
        "notify": notify,
        "waiters": waiters,
        "reserved0": reserved0,
        "write_seq": write_seq,
        "channel_name": name,
        "reserved1": reserved1,
    }


def read_slot(data, index, stride):
    """(seq, len, payload) of slot `index`."""
    offset = HEADER_SIZE + index * stride
    seq, length, _ = SLOT_HEAD.unpack_from(data, offset)
    return seq, length, bytes(data[offset + 16 : offset + 16 + length])


def expected_file(channel, slot_count, max_payload, messages=()):
    """The exact bytes a freshly created ring must hold after publishing `messages`
    (a list of bytes), built from the tables alone."""
    stride = stride_for(max_payload)
    data = bytearray(file_size(slot_count, max_payload))
    name = channel.encode()[:127]
    HEADER.pack_into(data, 0, MAGIC, VERSION, slot_count, stride, max_payload, len(messages) & 0xFFFFFFFF, 0, 0,
                     len(messages), name, b"")
    for number, payload in enumerate(messages, start=1):
        offset = HEADER_SIZE + ((number - 1) % slot_count) * stride
        SLOT_HEAD.pack_into(data, offset, number, len(payload), 0)
        data[offset + 16 : offset + 16 + len(payload)] = payload
    return bytes(data)


# --- futex through the C library --------------------------------------------------

_libc = ctypes.CDLL(None, use_errno=True)
_libc.syscall.restype = ctypes.c_long
_SYS_FUTEX = {"x86_64": 202, "aarch64": 98}[os.uname().machine]
FUTEX_WAIT = 0
FUTEX_WAKE = 1


def _word_address(buffer, offset):
    return ctypes.addressof(ctypes.c_char.from_buffer(buffer, offset))


def futex_wake_all(buffer, offset):
    """FUTEX_WAKE (shared form) of every waiter on the 32-bit word at `offset`."""
    return _libc.syscall(_SYS_FUTEX, ctypes.c_void_p(_word_address(buffer, offset)), FUTEX_WAKE, 0x7FFFFFFF, None,
                         None, 0)


class RingWriter:
    """A ring writer in Python: creates (or re-initialises) the channel's ring and
    publishes into it, waking readers that sleep on it."""

    def __init__(self, channel, slot_count, max_payload):
        self.path = channel_path(channel)
        self.slot_count = slot_count
        self.max_payload = max_payload
        self.stride = stride_for(max_payload)
        size = file_size(slot_count, max_payload)
        fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o660)
        try:
            if os.fstat(fd).st_size < size:
                os.posix_fallocate(fd, 0, size)
            self._map = mmap.mmap(fd, size, mmap.MAP_SHARED, mmap.PROT_READ | mmap.PROT_WRITE)
        finally:
            os.close(fd)
        m = self._map
        old = read_header(m)
        keep_waiters = old["magic"] == MAGIC and old["version"] == VERSION
        m[0:8] = bytes(8)
        struct.pack_into("=III", m, 8, slot_count, self.stride, max_payload)
        struct.pack_into("=Q", m, WRITE_SEQ_OFFSET, 0)
        struct.pack_into("=I", m, NOTIFY_OFFSET, 0)
        if not keep_waiters:
            struct.pack_into("=I", m, WAITERS_OFFSET, 0)
        m[40:168] = channel.encode()[:127].ljust(128, b"\0")
        for i in range(slot_count):
            SLOT_HEAD.pack_into(m, HEADER_SIZE + i * self.stride, 0, 0, 0)
        struct.pack_into("=4sI", m, 0, MAGIC, VERSION)
        if struct.unpack_from("=I", m, WAITERS_OFFSET)[0]:
            futex_wake_all(m, NOTIFY_OFFSET)

    def publish(self, payload):
        if len(payload) > self.max_payload:
            raise ValueError("payload larger than max_payload")
        m = self._map
        seq = struct.unpack_from("=Q", m, WRITE_SEQ_OFFSET)[0]
        offset = HEADER_SIZE + (seq % self.slot_count) * self.stride
        struct.pack_into("=Q", m, offset, 0)
        struct.pack_into("=I", m, offset + 8, len(payload))
        m[offset + 16 : offset + 16 + len(payload)] = payload
        struct.pack_into("=Q", m, offset, seq + 1)
        struct.pack_into("=Q", m, WRITE_SEQ_OFFSET, seq + 1)
        notify = struct.unpack_from("=I", m, NOTIFY_OFFSET)[0]
        struct.pack_into("=I", m, NOTIFY_OFFSET, (notify + 1) & 0xFFFFFFFF)
        if struct.unpack_from("=I", m, WAITERS_OFFSET)[0]:
            futex_wake_all(m, NOTIFY_OFFSET)

    def waiters(self):
        return struct.unpack_from("=I", self._map, WAITERS_OFFSET)[0]

    def close(self):
        self._map.close()


class RingReader:
    """A polling ring reader in Python: delivers messages in sequence order, the
    oldest still held after an overrun; returns None when nothing is pending."""

    def __init__(self, channel):
        self.path = channel_path(channel)
        self.last_seq = 0
        self._map = None

    def _attach(self):
        try:
            fd = os.open(self.path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
        except FileNotFoundError:
            return False
        try:
            size = os.fstat(fd).st_size
            if size < HEADER_SIZE:
                return False
            self._map = mmap.mmap(fd, size, mmap.MAP_SHARED, mmap.PROT_READ)
        finally:
            os.close(fd)
        header = read_header(self._map)
        if header["magic"] != MAGIC or header["version"] != VERSION:
            self._map.close()
            self._map = None
            return False
        return True

    def recv(self):
        if self._map is None and not self._attach():
            return None
        h = read_header(self._map)
        n, stride, write_seq = h["slot_count"], h["slot_stride"], h["write_seq"]
        if write_seq < self.last_seq:
            self.last_seq = 0
        if write_seq == self.last_seq:
            return None
        wanted = max(self.last_seq + 1, write_seq - n + 1)
        for _ in range(3):
            seq, length, payload = read_slot(self._map, (wanted - 1) % n, stride)
            again = SLOT_HEAD.unpack_from(self._map, HEADER_SIZE + ((wanted - 1) % n) * stride)[0]
            if seq == wanted and again == wanted:
                self.last_seq = wanted
                return payload
            if seq > wanted:
                self.last_seq = seq - 1
                return self.recv()
        self.last_seq = wanted
        return None

    def recv_until(self, timeout_s=60.0):
        deadline = time.monotonic() + timeout_s
        while time.monotonic() < deadline:
            payload = self.recv()
            if payload is not None:
                return payload
            time.sleep(0.0005)
        return None

    def close(self):
        if self._map is not None:
            self._map.close()
