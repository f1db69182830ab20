"""Helpers of the cam tests' child processes, which run with a /dev/shm of their own
(the camera sensor's channel name is fixed): a stand-in camera service that publishes
what it is told, and waiting for the sensor to show something.

The parent passes the stand-in program's path in CAM_SERVICE_STANDIN.
"""

import os
import subprocess
import time

import detections_wire as wire

CHANNEL = "nimbat/cam/detections"
RING_FILE = "/dev/shm/nimbat_ring_nimbat_2Fcam_2Fdetections"


def wait_until(condition, timeout_s=20.0):
    deadline = time.monotonic() + timeout_s
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.001)
    return True


def count_entries(folder):
    return len(os.listdir(folder))


def message(frame_width, frame_height, blobs, timestamp_us=1):
    return {"timestamp_us": timestamp_us, "frame_width": frame_width, "frame_height": frame_height, "blobs": blobs}


class StandInService:
    """The stand-in camera service in script mode: each publish is one message on
    the sensor's channel, acknowledged before it returns."""

    def __init__(self):
        self.process = subprocess.Popen(
            [os.environ["CAM_SERVICE_STANDIN"], "--script"],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )
        assert self.process.stdout.readline().strip() == "ready"

    def _send(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        answer = self.process.stdout.readline().strip()
        assert answer.startswith("published "), answer

    def publish(self, msg):
        self._send("detections " + wire.to_record(msg))

    def publish_raw(self, data):
        self._send("raw " + (data.hex() or "-"))

    def close(self):
        self.process.stdin.close()
        assert self.process.wait(60) == 0


class SceneService:
    """The stand-in camera service showing its made-up scene at `rate` frames a second."""

    def __init__(self, rate):
        self.process = subprocess.Popen(
            [os.environ["CAM_SERVICE_STANDIN"], "--rate", str(rate)], stdout=subprocess.PIPE, text=True
        )
        assert self.process.stdout.readline().strip() == "ready"

    def close(self):
        self.process.terminate()
        assert self.process.wait(60) == 0
