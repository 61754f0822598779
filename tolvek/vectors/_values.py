"""Conversions of the richer row values (decimals, UUIDs) for the native module."""

import datetime
import decimal
import uuid

Decimal = decimal.Decimal
UUID = uuid.UUID
timedelta = datetime.timedelta

# Wide enough for every 128-bit coefficient at any u8 scale, so no rounding.
_CONTEXT = decimal.Context(prec=400, Emax=decimal.MAX_EMAX, Emin=decimal.MIN_EMIN)


def decimal_to_bytes(value, scale):
    """The 16 little-endian two's complement bytes of `value` at `scale`."""
    if isinstance(value, bool) or not isinstance(value, (int, decimal.Decimal)):
        raise TypeError(f"expected a Decimal or an int for decimal128, got {type(value).__name__}")
    if isinstance(value, int):
        # A value past 128 bits stays out of range whatever the scale.
        unscaled = value * 10**scale if abs(value) < 2**128 else value
    else:
        if not value.is_finite():
            raise ValueError(f"{value} has no decimal128 value")
        sign, digits, exponent = value.as_tuple()
        coefficient = int("".join(map(str, digits)) or "0")
        shift = exponent + scale
        if coefficient == 0:
            unscaled = 0
        elif shift > 40:
            unscaled = 10**40  # out of range whatever the coefficient
        elif shift >= 0:
            unscaled = coefficient * 10**shift
        else:
            if -shift > len(digits):
                raise ValueError(f"{value} has more than {scale} decimal places")
            unscaled, rest = divmod(coefficient, 10**-shift)
            if rest:
                raise ValueError(f"{value} has more than {scale} decimal places")
        if sign:
            unscaled = -unscaled
    try:
        return unscaled.to_bytes(16, "little", signed=True)
    except OverflowError:
        raise OverflowError(f"{value} is out of range for decimal128 at scale {scale}") from None


def decimal_from_bytes(raw, scale):
    """The Decimal of 16 little-endian two's complement bytes at `scale`."""
    unscaled = int.from_bytes(raw, "little", signed=True)
    return decimal.Decimal(unscaled).scaleb(-scale, _CONTEXT)


def uuid_from_bytes(raw):
    return uuid.UUID(bytes=bytes(raw))
