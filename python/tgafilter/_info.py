"""The facts of a file under the names of ``tgatool info --json`` (schema 2).

The keys, their presence and their meaning are the tool's (tools/README.md,
*info*); the values are Python's: text from the file is a ``str`` decoded
from UTF-8 with ``surrogateescape``, so that ``s.encode("utf-8",
"surrogateescape")`` gives the stored bytes back exactly (the JSON's
``<key>Escaped`` fields have no use here and are left out).
"""

from __future__ import annotations

SCHEMA = 2
_FLT_SUCCESS = 1
_FLT_FAILURE = 0


def text(raw: bytes) -> str:
    return raw.decode("utf-8", "surrogateescape")


def _version_text(e: dict) -> str:
    if e["software_version"] == 0:
        return ""
    version = f"{e['software_version'] // 100}.{e['software_version'] % 100:02d}"
    if e["version_letter"] not in (0, 0x20):
        version += chr(e["version_letter"])
    return version


def described(facts: dict) -> tuple[bool, str]:
    """Whether tgatool info describes the file, and the message beside it
    (why not, or why the filter's info refused a file described from its
    header)."""
    if facts["filter_info_status"] == _FLT_SUCCESS:
        return True, ""
    if (facts["filter_info_status"] == _FLT_FAILURE and facts["decodable"] == 0
            and facts["pixel_depth"] not in (8, 16, 24, 32)):
        return True, (facts["filter_info_problem"]
                      + "; described from the header, since the filter's load reads the file")
    return False, facts["filter_info_problem"]


def extension_info(f: dict) -> dict:
    """The "extension" object of the schema from the facts."""
    e = f["extension"]
    comments = [text(c) for c in e["comments"]]
    while comments and not comments[-1]:
        comments.pop()
    has_date = any(e[k] for k in ("month", "day", "year", "hour", "minute", "second"))
    has_job_time = any(e[k] for k in ("job_hours", "job_minutes", "job_seconds"))
    x = {
        "size": e["size"],
        "author": text(e["author"]),
        "comments": comments,
        "date": {k: e[k] for k in ("year", "month", "day", "hour", "minute", "second")}
        if has_date else None,
        "job": text(e["job"]),
        "jobTime": {"hours": e["job_hours"], "minutes": e["job_minutes"],
                    "seconds": e["job_seconds"]} if has_job_time else None,
        "software": text(e["software"]),
        "softwareVersion": _version_text(e),
        "keyColor": {"red": (e["key_color"] >> 16) & 255, "green": (e["key_color"] >> 8) & 255,
                     "blue": e["key_color"] & 255, "alpha": e["key_color"] >> 24},
        "pixelAspectRatio": {"numerator": e["aspect_numerator"],
                             "denominator": e["aspect_denominator"]}
        if e["aspect_denominator"] else None,
        "gamma": {"numerator": e["gamma_numerator"], "denominator": e["gamma_denominator"],
                  "value": e["gamma_numerator"] / e["gamma_denominator"]}
        if e["gamma_denominator"] else None,
        "colorCorrectionTable": f["has_color_correction"],
        "postageStamp": {"width": f["stamp_width"], "height": f["stamp_height"],
                         "complete": f["stamp_complete"]} if f["has_postage_stamp"] else None,
        "scanLineTable": f["has_scan_line_table"],
    }
    if f["has_attributes_type"]:
        x["attributesType"] = e["attributes_type"]
        x["attributes"] = f["attributes_name"]
    return x


def info_from_facts(f: dict, developer_tags: list, name: str | None) -> dict:
    ok, message = described(f)
    j = {"schema": SCHEMA, "file": name, "ok": ok, "status": f["filter_info_status"],
         "statusName": f["filter_info_status_name"]
         or f"status {f['filter_info_status']}"}
    if message:
        j["message"] = message
    j["fileSize"] = f["file_size"]
    j["headerComplete"] = f["header_complete"]
    if not f["header_complete"]:
        return j
    kind = f["kind_name"] if f["kind"] != 0 else f"type {f['image_type']}"
    j.update({
        "tgaVersion": f["tga_version"],
        "width": f["width"],
        "height": f["height"],
        "bitsPerPixel": f["pixel_depth"],
        "imageType": f["image_type"],
        "kind": kind,
        "compression": "run-length" if f["run_length"] else "uncompressed",
        "origin": f["origin_name"],
        "attributeBits": f["attribute_bits"],
        "descriptor": f["descriptor"],
        "xOrigin": f["x_origin"],
        "yOrigin": f["y_origin"],
    })
    if ok:
        j["alpha"] = f["alpha"]
    if f["decodable"] != 0 and f["problem"]:
        j["decodeProblem"] = f["problem"]
    if f["rows_known"]:
        j["rowsInFile"] = f["rows_in_file"]
    j["imageIdLength"] = f["id_length"]
    j["imageId"] = text(f["image_id"].rstrip(b"\0"))
    j["colorMap"] = {"type": f["color_map_type"], "first": f["color_map_first"],
                     "length": f["color_map_length"], "entryBits": f["color_map_entry_size"]}
    if f["filter_info_status"] == _FLT_SUCCESS:
        j.update({
            "format": f["filter_format"],
            "filterCompression": f["filter_compression"],
            "viewPerspective": f["filter_view_perspective"],
            "colorOrder": f["filter_color_order"],
            "imageSize": f["filter_image_size"],
            "flags": f["filter_flags"],
        })
    if f["tga_version"] == 2:
        j["extensionOffset"] = f["extension_offset"]
        j["developerDirectoryOffset"] = f["developer_directory_offset"]
    if f["footer_problem"]:
        j["footerProblem"] = f["footer_problem"]
    if f["has_extension"]:
        j["extension"] = extension_info(f)
    if f["has_developer_directory"]:
        j["developerTags"] = [{"tag": t["tag"], "offset": t["offset"], "size": t["size"],
                               "inFile": t["in_file"]} for t in developer_tags]
    return j
