#!/usr/bin/python3
"""Writes the committed seed files of the fuzz targets whose input is framed or generated,
from the simulated phone's default replies (test/fixtures/phone_sim) and the token fixture.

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
    return out


def main():
    for name, seeds in corpus().items():
        folder = os.path.join(ROOT, "fuzz", "corpus", name)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        for seed in seeds:
            with open(os.path.join(folder, hashlib.sha1(seed).hexdigest()), "wb") as f:
                f.write(seed)


if __name__ == "__main__":
    main()
