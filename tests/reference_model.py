"""The conversion in plain Python, whose floats are IEEE doubles too."""

INT32_MIN = -(2**31)


def grey_level(depth, near, far):
    numerator = (near * 2) * 255
    denominator = (near + far) - (far - near) * depth
    if denominator == 0:
        # IEEE division gives an infinity or NaN here, which Python raises for.
        return INT32_MIN
    quotient = numerator / denominator
    if -2147483649.0 < quotient < 2147483648.0:
        return int(quotient)
    return INT32_MIN


def convert(depths, near, far):
    return [
        level for depth in depths for level in (grey_level(float(depth), near, far),) * 3
    ]
