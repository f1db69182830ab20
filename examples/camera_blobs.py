#!/usr/bin/env python3
"""Camera blobs from the camera detection service with cam.CamSensor.

On the robot the camera detection service runs beside the program and publishes what
the camera sees on the channel "nimbat/cam/detections". Here a stand-in for it
(build/bin/cam_service_standin) is started as a second process: it shows a ball
circling the frame and a goal that comes and goes. The program reads the sensor a few
times a second and prints the labels it sees, the ball's position and area, and the
frame size.

Run it with scripts/demo.sh, or after a build:
    PYTHONPATH=build/python /usr/bin/python3 examples/camera_blobs.py
"""

import argparse
import os
import subprocess
import sys
import time

import cam

RING_FILE = "/dev/shm/nimbat_ring_nimbat_2Fcam_2Fdetections"
DEFAULT_SERVICE = os.path.join(os.path.dirname(os.path.abspath(cam.__file__)), "..", "bin", "cam_service_standin")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--service", default=DEFAULT_SERVICE, help="the stand-in camera service program")
    parser.add_argument("--seconds", type=float, default=3.0, help="how long to watch")
    args = parser.parse_args()

    ring_was_there = os.path.exists(RING_FILE)
    service = subprocess.Popen([args.service, "--rate", "30"], stdout=subprocess.PIPE, text=True)
    try:
        if service.stdout.readline().strip() != "ready":
            sys.exit("the stand-in camera service did not start")

        sensor = cam.CamSensor()  # starts receiving at once, in the background
        print(" time  labels          ball x   ball y  ball area  frame")
        start = time.monotonic()
        while time.monotonic() - start < args.seconds:
            time.sleep(0.25)
            labels = ", ".join(sorted(sensor.get_detected_labels())) or "(none)"
            if sensor.is_detected("ball"):
                ball = f"{sensor.get_blob_x('ball'):7.1f}  {sensor.get_blob_y('ball'):7.1f}  {sensor.get_blob_area('ball'):9d}"
            else:
                ball = f"{'-':>7}  {'-':>7}  {'-':>9}"
            frame = f"{sensor.frame_width}x{sensor.frame_height}"
            print(f"{time.monotonic() - start:5.2f}  {labels:<14}  {ball}  {frame}")
        del sensor  # stops and joins its receive thread
    finally:
        service.terminate()
        service.wait()
        # The ring file outlives both programs; leave none behind that this one made.
        if not ring_was_there and os.path.exists(RING_FILE):
            os.unlink(RING_FILE)


if __name__ == "__main__":
    main()
