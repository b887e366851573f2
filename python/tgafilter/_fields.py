"""TGA 2.0 fields for the writer, under the names of ``info()["extension"]``.

``write(..., fields=tgafilter.info(src)["extension"])`` writes the fields
that the source holds; the parts that describe the file itself (size, the
tables, the stamp, the attributes type, which the writer sets from the
pixels) are taken as they come and left to the writer.
"""

from __future__ import annotations

import datetime

# Keys of info()["extension"] that say what a file holds rather than set a field.
_DESCRIPTIVE = {"size", "colorCorrectionTable", "postageStamp", "scanLineTable",
                "attributesType", "attributes"}


def _bytes(value, what: str) -> bytes:
    if isinstance(value, str):
        return value.encode("utf-8", "surrogateescape")
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value)
    raise TypeError(f"{what} is text (str or bytes), not {type(value).__name__}")


def _pair(value, names: tuple[str, str], what: str) -> tuple[int, int]:
    if isinstance(value, dict):
        return int(value[names[0]]), int(value[names[1]])
    if isinstance(value, (int, float)) and what == "gamma":
        # A plain number: hundredths, the precision most writers keep.
        return int(round(value * 100)), 100
    try:
        a, b = value
    except (TypeError, ValueError):
        raise TypeError(f"{what} is ({names[0]}, {names[1]}) or a dict of them") from None
    return int(a), int(b)


def _version(value) -> tuple[int, int]:
    """(version times 100, letter) from "4.13b", 4.13 or (413, "b")."""
    if isinstance(value, (tuple, list)):
        number, letter = value
        return int(number), ord(letter) if letter else 0x20
    if isinstance(value, (int, float)):
        return int(round(value * 100)), 0x20
    text = str(value).strip()
    if not text:
        return 0, 0x20
    letter = 0x20
    if text[-1].isalpha():
        letter, text = ord(text[-1]), text[:-1]
    return int(round(float(text) * 100)), letter


def extension_from_fields(fields: dict) -> dict:
    """The C API's tgaimage_extension fields from the schema's names."""
    out: dict = {}
    for key, value in fields.items():
        if key in _DESCRIPTIVE or key.endswith("Escaped"):
            continue
        if value is None:
            continue
        if key in ("author", "job", "software"):
            out[key] = _bytes(value, key)
        elif key == "comments":
            if isinstance(value, (str, bytes)):
                value = [value]
            lines = [_bytes(line, "a comment line") for line in value]
            if len(lines) > 4:
                raise ValueError("a TGA 2.0 file holds at most 4 comment lines")
            out["comments"] = lines
        elif key == "date":
            if isinstance(value, (datetime.datetime, datetime.date)):
                out.update(year=value.year, month=value.month, day=value.day)
                if isinstance(value, datetime.datetime):
                    out.update(hour=value.hour, minute=value.minute, second=value.second)
            else:
                for part in ("year", "month", "day", "hour", "minute", "second"):
                    if part in value:
                        out[part] = int(value[part])
        elif key == "jobTime":
            if isinstance(value, datetime.timedelta):
                seconds = int(value.total_seconds())
                value = {"hours": seconds // 3600, "minutes": seconds // 60 % 60,
                         "seconds": seconds % 60}
            elif not isinstance(value, dict):
                hours, minutes, seconds = value
                value = {"hours": hours, "minutes": minutes, "seconds": seconds}
            out.update(job_hours=int(value.get("hours", 0)),
                       job_minutes=int(value.get("minutes", 0)),
                       job_seconds=int(value.get("seconds", 0)))
        elif key == "softwareVersion":
            out["software_version"], out["version_letter"] = _version(value)
        elif key == "keyColor":
            if isinstance(value, dict):
                r, g, b, a = (int(value.get(c, 0)) for c in ("red", "green", "blue", "alpha"))
            else:
                r, g, b, *rest = value
                a = rest[0] if rest else 255
            out["key_color"] = (int(a) << 24) | (int(r) << 16) | (int(g) << 8) | int(b)
        elif key == "pixelAspectRatio":
            out["aspect_numerator"], out["aspect_denominator"] = _pair(
                value, ("numerator", "denominator"), "pixelAspectRatio")
        elif key == "gamma":
            out["gamma_numerator"], out["gamma_denominator"] = _pair(
                value, ("numerator", "denominator"), "gamma")
        else:
            raise ValueError(f"no TGA 2.0 field is called {key!r}")
    return out
