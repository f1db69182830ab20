# Lets pytest find the built modules when PYTHONPATH is not set.
import os
import sys

_build = os.environ.get("CORVIN_PYTHON_DIR", os.path.join(os.path.dirname(__file__), "build", "python"))
if _build not in sys.path:
    sys.path.insert(0, _build)
