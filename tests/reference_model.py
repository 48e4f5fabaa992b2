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
    return [level for depth in depths for level in (grey_level(float(depth), near, far),) * 3]


def levels_of(result):
    """One level per depth value of convert's result, after checking that
    the three slots of each hold one and the same int."""
    assert len(result) % 3 == 0
    triples = [result[i : i + 3] for i in range(0, len(result), 3)]
    assert all(type(red) is int and red is green is blue for red, green, blue in triples)
    return [red for red, _, _ in triples]
