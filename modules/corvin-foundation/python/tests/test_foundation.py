import pytest

import foundation


def test_records_take_keywords_and_print_readably():
    cal = foundation.MotorCalibration(ticks_to_rad=0.5, pid_gains=foundation.PidGains(kp=1.5))
    assert cal.pid_gains.kp == 1.5
    assert "ticks_to_rad=0.5" in repr(cal) and "PidGains(kp=1.5" in repr(cal)
    cal.pid_gains = None
    assert cal.pid_gains is None
    v = foundation.ChassisVelocity(vx=0.2, wz=-1.0)
    assert (v.vx, v.vy, v.wz) == (0.2, 0.0, -1.0)
    assert repr(v) == "ChassisVelocity(vx=0.2, vy=0, wz=-1)"
    ff = foundation.Feedforward(kS=0.1, kV=2.0)
    assert (ff.kS, ff.kV, ff.kA) == (0.1, 2.0, 0.0)


def test_pid_config_fields_follow_the_documented_order():
    c = foundation.PidConfig(2.0, 0.0, 0.5, 10.0, 0.01, 0.3, -10.0, 10.0)
    assert (c.kp, c.kd, c.integral_limit, c.tolerance, c.derivative_filter, c.output_min, c.output_max) == (
        2.0, 0.5, 10.0, 0.01, 0.3, -10.0, 10.0)
    pid = foundation.PidController(c)
    assert pid.update(100.0, 0.01) == 10.0


def test_log_capture_and_threshold():
    foundation.start_log_capture()
    foundation.log(2, "/project/test", "hello")
    assert foundation.stop_log_capture() == [(2, "/project/test", "hello")]
    saved = foundation.log_threshold()
    foundation.set_log_threshold(5)
    try:
        assert foundation.log_threshold() == 5
    finally:
        foundation.set_log_threshold(saved)


def test_speed_mode_switch():
    assert not foundation.is_speed_mode_enabled()
    foundation.set_speed_mode(True)
    try:
        assert foundation.is_speed_mode_enabled()
    finally:
        foundation.set_speed_mode(False)


def test_wrong_types_raise_type_error():
    with pytest.raises(TypeError):
        foundation.PidGains(kp="fast")
