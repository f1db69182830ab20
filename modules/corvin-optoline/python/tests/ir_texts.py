"""What the optoline tests expect to see: log sources, the calibration file's name
and the screen states."""

SENSOR_SOURCE = "/project/modules/corvin-optoline/src/IRSensor"
CALIBRATION_SOURCE = "/project/modules/corvin-optoline/src/IRSensorCalibration"
STORE_SOURCE = "/project/modules/corvin-calibration-store/src/CalibrationStore"
CALIBRATION_FILE = "tovrel.calibration.yml"

READ_DATA = '{"type":"IR","state":"readData"}'
RETRYING = '{"type":"IR","state":"retrying"}'


def confirm_state(*pairs):
    """The confirm state for (black, white) pairs given as their JSON texts."""
    entries = ",".join('{"black_thresh":%s,"white_thresh":%s}' % pair for pair in pairs)
    return '{"type":"IR","state":"confirm","sensors":[' + entries + "]}"
