"""The vxl_ ring functions of a shared object (the cam module, or the tests' own
stand-in) through ctypes, with their C signatures."""

import ctypes

RECV_FN = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p)

_SIGNATURES = {
    "vxl_channel_to_path": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_size_t]),
    "vxl_writer_create": (ctypes.c_void_p, [ctypes.c_char_p, ctypes.c_uint32, ctypes.c_uint32]),
    "vxl_writer_publish": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t]),
    "vxl_writer_destroy": (None, [ctypes.c_void_p]),
    "vxl_reader_open": (ctypes.c_void_p, [ctypes.c_char_p]),
    "vxl_reader_seek_to_latest": (ctypes.c_int, [ctypes.c_void_p]),
    "vxl_reader_recv": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t,
                                       ctypes.POINTER(ctypes.c_size_t)]),
    "vxl_reader_recv_wait": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t,
                                            ctypes.POINTER(ctypes.c_size_t), ctypes.c_int]),
    "vxl_reader_recv_wait_many_with_control": (ctypes.c_int, [ctypes.POINTER(ctypes.c_void_p), ctypes.c_size_t,
                                                              ctypes.POINTER(ctypes.c_uint32), ctypes.c_uint32,
                                                              RECV_FN, ctypes.c_void_p, ctypes.c_int]),
    "vxl_reader_recv_wait_many": (ctypes.c_int, [ctypes.POINTER(ctypes.c_void_p), ctypes.c_size_t, RECV_FN,
                                                 ctypes.c_void_p, ctypes.c_int]),
    "vxl_reader_close": (None, [ctypes.c_void_p]),
}

NAMES = sorted(_SIGNATURES)


def load(path):
    """The shared object at `path` with the eleven functions declared."""
    lib = ctypes.CDLL(path)
    for name, (restype, argtypes) in _SIGNATURES.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes
    return lib


class Reader:
    """A vxl_ reader handle with a receive buffer."""

    def __init__(self, lib, channel, capacity=65536):
        self.lib = lib
        self.handle = lib.vxl_reader_open(channel.encode())
        if not self.handle:
            raise ValueError(f"cannot open a reader on {channel!r}")
        self.buffer = ctypes.create_string_buffer(capacity)

    def recv(self, timeout_us=0):
        """The next message's bytes, or None."""
        length = ctypes.c_size_t(0)
        if timeout_us > 0:
            rc = self.lib.vxl_reader_recv_wait(self.handle, self.buffer, len(self.buffer), ctypes.byref(length),
                                               timeout_us)
        else:
            rc = self.lib.vxl_reader_recv(self.handle, self.buffer, len(self.buffer), ctypes.byref(length))
        return self.buffer.raw[: length.value] if rc == 0 else None

    def close(self):
        self.lib.vxl_reader_close(self.handle)
        self.handle = None
