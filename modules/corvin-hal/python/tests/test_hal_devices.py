"""The HAL devices through the `hal` module: ports, commands reaching the board,
readings, and the errors that bad arguments raise."""

import math
import time

import pytest

hal = pytest.importorskip("hal")

PORT_TEXT = "Port number out of range"


@pytest.mark.parametrize(
    "device, highest",
    [(hal.Motor, 4), (hal.AnalogSensor, 5), (hal.DigitalSensor, 15), (hal.Servo, 4)],
)
def test_ports_in_range_are_accepted_and_others_raise_index_error(board, device, highest):
    assert device(0) is not None
    assert device(highest) is not None
    for bad in (highest + 1, -1):
        with pytest.raises(IndexError, match=PORT_TEXT):
            device(bad)


@pytest.mark.parametrize(
    "call",
    [
        lambda: hal.Motor("1"),
        lambda: hal.Motor(1.0),
        lambda: hal.AnalogSensor(None),
        lambda: hal.Servo(2**40),
        lambda: hal.Motor(0, calibration="fast"),
        lambda: hal.Motor(0).set_speed(1.5),
        lambda: hal.board().set_analog_value(300, 5),  # channel is 0..255
    ],
)
def test_wrong_argument_types_raise_type_error(board, call):
    with pytest.raises(TypeError):
        call()


def test_motor_calibration_and_speed_errors_carry_their_texts(board):
    with pytest.raises(ValueError, match="MotorCalibration: ticks_to_rad must be > 0"):
        hal.Motor(0, calibration=hal.MotorCalibration())
    bad_gains = hal.MotorCalibration(ticks_to_rad=0.01, vel_lpf_alpha=0.5, pid_gains=hal.PidGains(math.inf, 0, 0))
    with pytest.raises(ValueError, match="MotorCalibration: pid gains must be finite"):
        hal.Motor(0, calibration=bad_gains)
    motor = hal.Motor(0)
    for bad in (101, -101):
        with pytest.raises(IndexError, match="speed -100 - 100"):
            motor.set_speed(bad)
    with pytest.raises(ValueError, match="vel_lpf_alpha"):
        motor.set_calibration(hal.MotorCalibration(ticks_to_rad=0.01, vel_lpf_alpha=2.0))
    assert motor.get_calibration().vel_lpf_alpha == 0.5  # old calibration kept


def test_motor_commands_reach_the_board_mirrored_when_inverted(board):
    motor = hal.Motor(1, inverted=True)
    assert (motor.port, motor.inverted, motor.get_port(), motor.is_inverted()) == (1, True, 1, True)
    motor.set_speed(100)
    state = board.get_motor_state(1)
    assert (state.dir, state.value) == (hal.MotorDir.Reverse, 400)
    motor.set_velocity(25)
    state = board.get_motor_state(1)
    assert (state.dir, state.value) == (hal.MotorDir.Reverse, 25)
    motor.set_speed(0)
    assert board.get_motor_state(1).dir == hal.MotorDir.Off
    motor.set_speed(-40)
    hal.Motor.disable_all()
    assert (board.get_motor_state(1).dir, board.get_motor_state(1).value) == (hal.MotorDir.Off, 0)


def test_motor_default_calibration_matches_the_simulator_and_gains_round_trip(board):
    motor = hal.Motor(2)
    assert motor.get_calibration().ticks_to_rad == pytest.approx(hal.SimMotorMap().ticks_to_rad, rel=1e-7)
    cal = hal.MotorCalibration(ticks_to_rad=0.01, vel_lpf_alpha=0.3, pid_gains=hal.PidGains(1.5, 0.25, 0.125))
    geared = hal.Motor(3, calibration=cal)
    assert geared.get_last_firmware_pid_gains() == (1.5, 0.25, 0.125)
    geared.set_firmware_pid_gains(2.0, 0.0, 0.5)
    assert geared.get_last_firmware_pid_gains() == (2.0, 0.0, 0.5)
    # get_calibration is a copy: changing it does not reach the motor
    copy = geared.get_calibration()
    copy.ticks_to_rad = 99.0
    assert geared.get_calibration().ticks_to_rad == 0.01


def test_simulated_back_emf_response(board):
    motor = hal.Motor(0)
    motor.set_simulated_bemf_response(200, 1e-6)
    time.sleep(0.001)  # a thousand time constants: the response has settled
    assert motor.get_bemf() == 200
    motor.clear_simulated_bemf_response()
    assert motor.get_bemf() == 0  # the board's (idle) channel again


def test_analog_and_digital_inputs_read_the_board(board):
    sensor = hal.AnalogSensor(2)
    assert sensor.port == 2
    assert sensor.read() in (511, 512)
    board.set_analog_value(2, 5000)
    assert sensor.read() in (1022, 1023)
    board.set_analog_value(2, 0)
    assert sensor.read() == 0

    digital = hal.DigitalSensor(3)
    assert digital.read() is False
    board.set_digital_value(3, True)
    assert digital.read() is True
    assert board.get_digital_raw() == 1 << 3


def test_analog_sensor_is_a_subclassable_base(board):
    class Scaled(hal.AnalogSensor):
        def __init__(self, port):
            super().__init__(port)
            self.calls = 0

        def read(self):
            self.calls += 1
            return 2 * super().read()

    board.set_analog_value(4, 100)
    sensor = Scaled(4)
    assert isinstance(sensor, hal.AnalogSensor)
    assert sensor.port == 4
    assert sensor.read() in (198, 200)
    assert sensor.calls == 1


def test_servo_positions_and_modes_reach_the_board(board):
    servo = hal.Servo(1)
    servo.set_position(1500.75)
    assert servo.get_position() == pytest.approx(1500.75)
    state = board.get_servo_state(1)
    assert (state.mode, state.position) == (hal.ServoMode.Enabled, 1500)
    servo.disable()
    assert board.get_servo_state(1).mode == hal.ServoMode.Disabled
    servo.set_smooth_position(700.0, 5.0, 3)
    assert board.get_servo_state(1).position == 700
    hal.Servo.fully_disable_all()
    for ch in range(4):
        state = board.get_servo_state(ch)
        assert (state.mode, state.position) == (hal.ServoMode.FullyDisabled, 0)


def test_imu_reads_the_boards_values_as_triples(board):
    imu = hal.IMU()
    assert (imu.yaw_axis, imu.yaw_scale) == (0, 1.0)
    imu.yaw_axis, imu.yaw_scale = 2, -1.0
    assert (imu.yaw_axis, imu.yaw_scale) == (2, -1.0)

    accel, gyro, mag = imu.read()
    for got, want in zip(accel + gyro + mag, (0, 0, 9.81, 0, 0, 0, 0, 0, 1.0)):
        assert got == pytest.approx(want, abs=0.06)
    board.set_imu_values(0.5, -0.25, 1.0, 0, 0, 9.81, 0, 0, 1.0)
    for got, want in zip(imu.get_angular_velocity(), (0.5, -0.25, 1.0)):
        assert got == pytest.approx(want, abs=0.06)
    assert imu.get_linear_acceleration() == (0.0, 0.0, 0.0)
    assert imu.get_integrated_velocity() == (0.0, 0.0, 0.0)
    assert imu.get_heading() == 0.0
    assert imu.wait_for_ready(100) is True


def test_screen_render_is_one_object_that_keeps_the_last_setting():
    screen = hal.ScreenRender.instance()
    assert hal.ScreenRender.instance() is screen
    screen.set_current_screen_setting("calibrate_sensors")
    screen.send_state('{"type":"IR","state":"readData"}')
    assert hal.ScreenRender.instance().current_setting == "calibrate_sensors"
    with pytest.raises(TypeError):
        hal.ScreenRender()
