#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the seed inputs of the command, listing and answer fuzz targets (see
the head of command_fuzz.cpp, listing_fuzz.cpp and answer_fuzz.cpp for the
input formats) into corpus/<target>/seed_*: well-formed cases first, so the
fuzzer starts from every command's good path and from a tree that lists."""
import pathlib
import sys


def command(which, fate, length, ftype, args, body):
    head = bytes([which, fate, length & 0xFF, length >> 8, ftype])
    return head + bytes((list(args) + [0] * 6)[:6]) + bytes(body)


def answer_of(ftype, payload):
    """The body from frame byte 4 on, and the frame's length."""
    return bytes([0]) + bytes(payload), 5 + len(payload)


def command_seeds():
    seeds = {}
    good = {
        "identify": (0, 0x67, [], b"202SE\x00\x12\x34"),
        "start_download": (1, 0xC9, [], b"\x00"),
        "erase": (2, 0xCA, [], b"\x00"),
        "write_block": (3, 0xCB, [64, 0x40, 0], b"\x00"),
        "restart": (4, 0xCD, [], b"\x00"),
        "control": (5, 0x01, [1, 2], b"\x00"),
        "control_value": (6, 0x01, [1], b"\x15"),
        "port_info": (7, 0x0E, [], b"\x03\x02\x1e\x00"),
        "port_info_extended": (8, 0x0E, [], b"\x03\x02\x1e\x00"),
        "read_parameter": (9, 0x09, [0x10, 0, 0], b"\x04abcd"),
        "read_parameter_error": (9, 0x06, [0x10, 0, 0], b"\x80\x11"),
        "write_parameter": (10, 0x08, [0x18, 0, 0, 3], b"\x00"),
        "write_parameter_error": (10, 0x07, [0x18, 0, 0, 3], b"\x80\x23"),
        "process_data_10": (11, 0x0A, [], b"\x11\x22"),
        "process_data_13": (12, 0x0D, [], b"\x11\x22"),
        "write_process_data": (13, 0x0B, [1], b"\x00"),
        "exchange_process_data": (14, 0x0C, [1], b"\x11\x22"),
        "master_status": (15, 0xDD, [], b"\x00"),
        "extended": (16, 0xDE, [1, 3], b"\x00\x03abc"),
    }
    for name, (which, ftype, args, payload) in good.items():
        body, length = answer_of(ftype, payload)
        download = 0x04 if 1 <= which <= 4 and which != 1 else 0
        seeds[name] = command(which, download, length, ftype, args, body)
    # The second request of a command that asks twice gets the answer.
    body, length = answer_of(0x09, b"\x10" + bytes(range(16)))
    seeds["port_info_page"] = command(7, 0x08, length, 0x09, [], body)
    seeds["no_answer"] = command(0, 0x02, 0, 0x67, [], b"")
    seeds["broken_off"] = command(9, 0x03, 0, 0x09, [], b"")
    seeds["bare_header"] = command(9, 0, 3, 0x09, [], b"")
    seeds["largest"] = command(11, 0, 384, 0x0A, [], bytes([0]) + bytes(range(256)) * 2)
    return seeds


def listing_seeds():
    # Step opcodes: 0 a USB device, 1 a tty, 2 an odd class entry.
    name = b"USB IO-Link Master\n"
    usb_ok = bytes([0, 0, 0x3F, len(name)]) + name + bytes([8]) + b"SIM00001"
    return {
        "one_master": bytes([1]) + usb_ok + bytes([1, 0, 0, 0]),
        "two_ttys": bytes([4]) + usb_ok + bytes([1, 0, 0, 0, 1, 3, 0, 1]),
        # A long product text takes the rest of the input: the tty comes first.
        "product_4096": bytes([1, 1, 0, 0, 0, 0, 0, 0x77, 0]) + b"P" * 32,
        "product_4064": bytes([1, 1, 0, 0, 0, 0, 0, 0x37, 0xFF]) + b"Q" * 32,
        "loops": bytes([3]) + usb_ok + bytes([1, 3, 0, 0, 1, 0, 0, 7, 1, 1, 0, 2, 2, 0, 1]),
        "outside": bytes([3]) + usb_ok + bytes([1, 3, 0, 0, 1, 0, 0, 3, 1, 1, 0, 4, 1, 2, 0, 6]),
        # 0xF0: a sys/bus/usb/devices entry; a master device without a tty.
        "device_without_port": bytes([2, 0, 1, 0x37, 4]) + b"Test" + bytes([0xF0, 1, 1, 0, 0xF0, 2, 1, 2]),
        "not_text": bytes([1, 0, 0, 0x0F, 4]) + b"\xff\x00\x01\x02" + bytes([4]) + b"\x80\x81\x01\x02" +
        bytes([4]) + b"\xfe\x00ab" + bytes([2]) + b"\x00\xff" + bytes([1, 0, 0, 0]),
    }


def answer_seeds():
    # Masters: (version index, flags); 0 = "202" SE aaa0.
    return {
        "one_updatable": bytes([1, 0, 0]),
        "menu_all": bytes([2, 0, 0, 1, 0]) + b"a\n",
        "menu_second": bytes([3, 0, 0, 5, 0, 1, 0]) + b"  2\n",
        "menu_not_listed": bytes([2, 0, 0, 0, 0]) + b"9",
        "menu_no_answer": bytes([2, 0, 0, 0, 0]),
        "silent_and_other_edition": bytes([3, 0, 8, 0, 1, 0, 2]) + b"\t\r\n1",
        "old_master": bytes([2, 3, 0, 0, 4]) + b"a",
        "safe_mode_none": bytes([0x80]),
        # --recover ttyF0 (bit 6): a master in its boot loader (silent), a
        # running one, and no port at all.
        "recover_yes": bytes([0x41, 0, 8]) + b" yes \r\n",
        "recover_no": bytes([0x41, 0, 8]) + b"n\n",
        "recover_end_of_input": bytes([0x42, 0, 8, 0, 0]),
        "recover_running": bytes([0x41, 0, 0]) + b"y\n",
        "recover_no_port": bytes([0x40]) + b"y\n",
    }


def main():
    base = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).parent / "corpus"
    for target, seeds in (("command", command_seeds()), ("listing", listing_seeds()),
                          ("answer", answer_seeds())):
        folder = base / target
        folder.mkdir(parents=True, exist_ok=True)
        for name, data in seeds.items():
            (folder / f"seed_{name}").write_bytes(data)


main()
