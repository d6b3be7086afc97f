#!/usr/bin/python3
"""Writes the committed seed files of the fuzz targets whose input is framed or generated,
from the simulated phone's default replies (test/fixtures/phone_sim), the token fixture, the
scripted companion app's default lines (test/fixtures/companion_app) and grant replies as the
local backend sends them (test/fixtures/backend), and the regression cases of the faults once
found by hand (fuzz/regressions/, beside the inputs the fuzzers found, which are kept as
libFuzzer wrote them).

Run from the repository root, and commit what changes:
    /usr/bin/python3 fuzz/make_corpus.py

The other seeds are the fixtures' own string literals, extracted at build time (seeds.py).
"""

import base64
import hashlib
import json
import os
import plistlib
import shutil
import struct
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "test", "fixtures"))
from phone_sim import phone_sim  # noqa: E402
from companion_app import companion_app as app  # noqa: E402
sys.path.insert(0, os.path.join(ROOT, "test", "fixtures", "backend"))
import backend  # noqa: E402

UDID = "00008030-001A2C3E0E38801E"


def plists(value):
    return [plistlib.dumps(value, fmt=plistlib.FMT_XML, sort_keys=False),
            plistlib.dumps(value, fmt=plistlib.FMT_BINARY, sort_keys=False)]


def usbmux(body, tag=1):
    return phone_sim.USBMUX_HEADER.pack(16 + len(body), 1, 8, tag) + body


def lockdown(body):
    return phone_sim.LOCKDOWN_LENGTH.pack(len(body)) + body


def list_entry(device_id, serial, connection="USB"):
    return {"DeviceID": device_id, "MessageType": "Attached",
            "Properties": {"ConnectionSpeed": 480000000, "ConnectionType": connection,
                           "DeviceID": device_id, "LocationID": 0x14100000 + device_id,
                           "ProductID": 0x12A8, "SerialNumber": serial,
                           "USBSerialNumber": serial.replace("-", "")}}


def lockdown_replies():
    syscfg = phone_sim.default_syscfg()
    return [
        {"Request": "QueryType", "Type": "com.apple.mobile.lockdown"},
        {"Request": "StartSession", "EnableSessionSSL": True, "SessionID": "4F0D2C1B-5E6A"},
        {"Request": "StartSession", "Error": "InvalidHostID"},
        {"Request": "StartService", "Port": 49152, "EnableServiceSSL": False,
         "Service": "com.apple.mobile.diagnostics_relay"},
        {"Status": "Success", "Diagnostics": {"SysCfgDict": syscfg}},
        {"Status": "Failure"},
        {"Status": "Success", "Diagnostics": phone_sim.default_diagnostics()["All"]},
        {"Status": "Success", "Diagnostics": {"IORegistry": phone_sim.default_ioregistry()["AppleSmartBattery"]}},
    ]


def corpus():
    out = {}
    out["usbmux_message"] = [usbmux(p) for reply in (
        {"DeviceList": [list_entry(1, UDID), list_entry(2, "00008110001A2C3E0E38801E"),
                        list_entry(3, "a1b2c3d4e5", "Network")]},
        {"DeviceList": []},
        {"MessageType": "Result", "Number": 0},
        {"MessageType": "Result", "Number": 3},
    ) for p in plists(reply)]
    out["lockdown_message"] = [lockdown(p) for reply in lockdown_replies() for p in plists(reply)]
    values = dict(phone_sim.default_values(UDID))
    out["plist"] = [p for reply in lockdown_replies() + [
        values,
        {"IORegistry": phone_sim.default_ioregistry()["AppleSmartBattery"]},
        {"HostID": "3A5C1B2D-0E4F-4A6B-8C7D-9E0F1A2B3C4D", "HostCertificate": b"-----BEGIN CERTIFICATE-----\n",
         "HostPrivateKey": b"-----BEGIN PRIVATE KEY-----\n", "SystemBUID": "30F2D6A1"},
        [1, -1, 2 ** 63, 1.5, True, b"\x00\x01", "caff\u00e8"],
    ] for p in plists(reply)]
    # verify_token's second reading of an input: header and payload JSON, one line each.
    with open(os.path.join(ROOT, "test", "fixtures", "jwt", "tokens.json"), "rb") as f:
        rows = json.load(f)["rows"]
    pairs = []
    for row in rows:
        parts = row["token"].split(".")
        try:
            header, payload = (base64.urlsafe_b64decode(p + "=" * (-len(p) % 4)) for p in parts[:2])
        except (ValueError, IndexError):
            continue
        if b"\n" not in header:
            pairs.append(header + b"\n" + payload)
    out["verify_token"] = pairs
    out["ws_frame"] = [json.dumps(f, separators=(",", ":")).encode() for f in (
        {"type": "auth", "token": rows[0]["token"]},
        {"type": "ping"},
        {"type": "list_devices"},
        {"type": "run_test", "udid": UDID, "test_code": "battery_health", "timeout": 45,
         "position": 1, "total": 3},
        {"type": "install_app", "device_udid": UDID, "master_uuid": "m", "bundle_id": "b", "certificate": "c"},
        {"type": "set_wifi_network", "ssid": "Casa"},
    )]
    # The scripted app's default replies, each line as it writes a "send" step, and a whole test.
    def app_lines(steps, code="battery_health"):
        return b"".join((json.dumps(step["send"], separators=(",", ":"), ensure_ascii=False) + "\n").encode()
                        for step in app._substitute(steps, code))
    out["companion_message"] = [app_lines([step]) for step in app.DEFAULT_TEST + app.DEFAULT_APPLY + app.DEFAULT_STATUS]
    out["companion_message"] += [app_lines(app.DEFAULT_TEST), app_lines([
        {"send": {"type": "wifi_apply_result", "status": "failed", "raw": {"reason": "Rete non trovata"}}},
        {"send": {"type": "test_result", "test_code": "$code", "status": "fail", "progress": None,
                  "raw": {"source": "companion", "note": "caff\u00e8"}}},
        {"send": ["test_result", "$code", "pass", 1.0, {"source": "companion"}]},
    ])]
    # Grant replies as the local backend writes a route's "json" body.
    size = 64000
    full = {"id": "g-7/x?y", "master_uuid": "m-1", "bundle_id": "it.kelvoru.zavrik",
            "sha256": backend.pattern_sha256(size), "size_bytes": size}
    out["grant_reply"] = [json.dumps(g).encode() for g in (
        full,
        dict(full, sha256=full["sha256"].upper(), id="4f1c2d3e-0000-4abc-9def-0123456789ab"),
        dict(full, sha256=None, size_bytes=None),
        {"id": "..", "master_uuid": "m-1", "bundle_id": "it.kelvoru.zavrik", "extra": {"nested": [1, 2.5, None]}},
        [full["id"], "m-1", "it.kelvoru.zavrik", None, 0],
    )]
    return out


def deep_alg_token(depth=300000):
    """An "auth" token whose header's "alg" is an array nested DEPTH levels deep (about 800 KB)."""
    header = b'{"alg":' + b"[" * depth + b"]" * depth + b"}"
    payload = json.dumps({"sub": "s", "tenant_id": "t", "user_id": "u", "exp": 1750003600}).encode()
    b64 = lambda b: base64.urlsafe_b64encode(b).rstrip(b"=")
    return b64(header) + b"." + b64(payload) + b"." + b64(b"\0" * 32)


def binary_plist_with_utf16_nul(where):
    """A binary dictionary of one entry whose UTF-16 key or value holds U+0000."""
    key = "Ser\0ial" if where == "key" else "Serial"
    value = "F5D9\0" if where == "value" else "F5D9"
    data = plistlib.dumps({key: value}, fmt=plistlib.FMT_BINARY)
    # plistlib writes ASCII texts as ASCII strings; rewrite them as UTF-16 strings (marker 0x6N).
    def utf16(text):
        return bytes([0x60 | len(text)]) + text.encode("utf-16-be")
    objects = [b"\xd1\x01\x02", utf16(key), utf16(value)]
    body = b"bplist00"
    offsets = []
    for o in objects:
        offsets.append(len(body))
        body += o
    table = len(body)
    body += bytes(offsets)
    return body + struct.pack(">6xBBQQQ", 1, 1, len(objects), 0, table)


def xml_with_nul(value):
    """XML of value with every "@NUL@" written as a raw NUL byte (plistlib refuses one)."""
    return plistlib.dumps(value, fmt=plistlib.FMT_XML).replace(b"@NUL@", b"\0")


def regressions():
    nul_xml = b"<string>\0</string>"
    syscfg_nul = xml_with_nul({"Status": "Success", "Diagnostics": {"SysCfgDict": {"SrNm": "F2LZ@NUL@ABC", "Ba@NUL@t": "x"}}})
    battery_nul = xml_with_nul({"IORegistry": {"Serial": "F5D92501@NUL@ABCDEFGH"}, "Status": "Success"})
    return {
        "verify_token": {"deep-alg-header": deep_alg_token()},
        "plist": {
            "nul-in-xml-string": nul_xml,
            "nul-in-utf16-key": binary_plist_with_utf16_nul("key"),
            "nul-in-utf16-value": binary_plist_with_utf16_nul("value"),
            "nul-in-battery-serial": battery_nul,
        },
        "lockdown_message": {"nul-in-syscfg-reply": lockdown(syscfg_nul)},
        "usbmux_message": {"nul-in-serial-number": usbmux(xml_with_nul(
            {"DeviceList": [list_entry(1, "0000@NUL@8030")]}))},
    }


def main():
    for name, seeds in corpus().items():
        folder = os.path.join(ROOT, "fuzz", "corpus", name)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        for seed in seeds:
            with open(os.path.join(folder, hashlib.sha1(seed).hexdigest()), "wb") as f:
                f.write(seed)
    for name, cases in regressions().items():
        folder = os.path.join(ROOT, "fuzz", "regressions", name)
        os.makedirs(folder, exist_ok=True)
        for case, data in cases.items():
            with open(os.path.join(folder, case), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
