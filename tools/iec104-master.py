#!/usr/bin/python3
"""A small IEC 60870-5-104 master on scapy's IEC 104 layer (Debian's
python3-scapy), to read a station by hand: it connects, sends STARTDT and
a station interrogation, and prints every information object it gets, one
line each; with --watch S it goes on printing what comes spontaneously for
S seconds. It acknowledges every I frame and answers TESTFR.

    tools/iec104-master.py 127.0.0.1:2404
    tools/iec104-master.py 127.0.0.1:2404 --ca 1 --watch 30
"""
import argparse
import socket
import sys
import time

try:
    from scapy.contrib.scada import iec104 as s104
except ImportError:
    sys.exit("iec104-master: scapy is missing (Debian python3-scapy)")

FUNCTIONS = ("startdt_act", "startdt_con", "stopdt_act", "stopdt_con", "testfr_act", "testfr_con")
VALUES = ("spi_value", "dpi_value", "value", "bsi", "normed_value", "scaled_value",
          "counter_value", "qoi", "coi")


class Link:
    def __init__(self, address, timeout):
        host, _, port = address.rpartition(":")
        self.sock = socket.create_connection((host.strip("[]"), int(port)), timeout=timeout)
        self.received = 0
        self.sent = 0
        self.buffer = b""

    def send(self, packet):
        self.sock.sendall(bytes(packet))

    def frame(self, until):
        """The next APDU as scapy decodes it, or None at `until` (monotonic)."""
        while len(self.buffer) < 2 or len(self.buffer) < 2 + self.buffer[1]:
            left = until - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                return None
            if not data:
                sys.exit("iec104-master: the station closed the connection")
            self.buffer += data
        size = 2 + self.buffer[1]
        raw, self.buffer = self.buffer[:size], self.buffer[size:]
        apdu = s104.IEC104_APDU(raw)
        if hasattr(apdu, "type_id"):
            self.received = (self.received + 1) % 32768
            self.send(s104.IEC104_S_Message(rx_seq_num=self.received))
        elif getattr(apdu, "testfr_act", 0):
            self.send(s104.IEC104_U_Message(testfr_con=1))
        return apdu


def show(apdu):
    if not hasattr(apdu, "type_id"):
        print("U/S", next((f for f in FUNCTIONS if getattr(apdu, f, 0)), "S frame"))
        return
    kind = s104.IEC104_IO_NAMES.get(apdu.type_id, apdu.type_id)
    cause = s104.CAUSE_OF_TRANSMISSIONS.get(apdu.cot, apdu.cot)
    for obj in apdu.io:
        f = obj.fields
        value = next((f[n] for n in VALUES if n in f), "")
        # A short float has 24 bits: 7 digits say it (182.4, not 182.39999389648438).
        if isinstance(value, float):
            value = "%.7g" % value
        flags = [n.upper() for n in ("iv", "ov", "nt", "sb", "bl", "cy") if f.get(n)]
        print("ca %d ioa %d %s %s%s: %s %s" % (apdu.common_asdu_address,
                                             f.get("information_object_address", 0), kind,
                                             cause, " (negative)" if apdu.ack else "", value,
                                             " ".join(flags)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("station", help="HOST:PORT of the station")
    parser.add_argument("--ca", type=int, default=0xFFFF,
                        help="common address to interrogate (default: all, 65535)")
    parser.add_argument("--watch", type=float, default=0, metavar="S",
                        help="print spontaneous data for S seconds after the interrogation")
    parser.add_argument("--timeout", type=float, default=5, metavar="S",
                        help="wait at most S seconds for each answer (default 5)")
    args = parser.parse_args()
    link = Link(args.station, args.timeout)
    link.send(s104.IEC104_U_Message(startdt_act=1))
    link.send(s104.IEC104_I_Message_SingleIOA(
        tx_seq_num=0, rx_seq_num=0, type_id=100, cot=6, common_asdu_address=args.ca,
        io=[s104.IEC104_IO_C_IC_NA_1_IOA(information_object_address=0, qoi=20)]))
    terminated = 0
    until = time.monotonic() + args.timeout
    while (apdu := link.frame(until)) is not None:
        if getattr(apdu, "type_id", 0) == 100 and apdu.cot == 10:
            terminated += 1
            if args.ca != 0xFFFF:
                break
        else:
            show(apdu)
        until = time.monotonic() + (args.timeout if terminated == 0 else 0.5)
    if terminated == 0:
        sys.exit("iec104-master: no end of the interrogation within %g s" % args.timeout)
    until = time.monotonic() + args.watch
    while time.monotonic() < until:
        apdu = link.frame(until)
        if apdu is not None:
            show(apdu)


if __name__ == "__main__":
    main()
