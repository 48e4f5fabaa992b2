# The types of velmora-png's native module, built from module/levels/levels.cpp.
from typing import Any

def grey(depths: Any, near: float, far: float, picture: Any) -> int: ...
