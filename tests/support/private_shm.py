"""A /dev/shm of the process's own, for tests of objects whose channel name is
fixed (cam.CamSensor reads "nimbat/cam/detections"): parallel tests, and other test
runs on the machine, would otherwise share one ring file.

isolate() moves the calling process into a mount namespace of its own with an empty
tmpfs on /dev/shm; the processes it starts afterwards see the same. Call it before
starting threads. Where namespaces are refused (no CAP_SYS_ADMIN), it takes an
exclusive lock on a file that every such test takes (held until the process ends)
and removes the fixed channels' ring files instead.
"""

import atexit
import ctypes
import fcntl
import os

CLONE_NEWNS = 0x00020000
MS_REC = 0x4000
MS_PRIVATE = 0x40000
LOCK_PATH = "/tmp/corvin-test-fixed-channels.lock"
FIXED_RING_FILES = ["/dev/shm/nimbat_ring_nimbat_2Fcam_2Fdetections"]

_held = []


def _remove_fixed_rings():
    for path in FIXED_RING_FILES:
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass


def isolate():
    """Returns "namespace", or "lock" where it had to fall back."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p]
    if (
        libc.unshare(CLONE_NEWNS) == 0
        and libc.mount(None, b"/", None, MS_REC | MS_PRIVATE, None) == 0
        and libc.mount(b"tmpfs", b"/dev/shm", b"tmpfs", 0, b"size=64m,mode=1777") == 0
    ):
        return "namespace"
    fd = os.open(LOCK_PATH, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
    fcntl.flock(fd, fcntl.LOCK_EX)
    _held.append(fd)
    _remove_fixed_rings()
    atexit.register(_remove_fixed_rings)
    return "lock"
