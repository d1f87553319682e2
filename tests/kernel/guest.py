#!/usr/bin/env python3
"""Boots the real-kernel bench's guest under QEMU and hands ctest its verdict.

    guest.py --kernel VMLINUX --initrd IMAGE --scenario NAME [--serial-pair] [--ft232-echo]
             [--log FILE] [--timeout SECONDS]

The guest runs one scenario (tests/kernel/scenarios/NAME.sh) and prints "KTEST ..." lines and
one "KTEST-END pass|fail|skip: why"; the exit code is 0, 1 or 77 (skip). A line
"HOSTCMD <command>" from the guest is run on QEMU's monitor (a hot removal, say). The guest has
no network device. Its serial ports: ttyS0 the console; ttyS1 and ttyS2 joined to each other
through this runner with --serial-pair (a null-modem cable without modem lines: QEMU's socket
backend has none), else unconnected; ttyS3 unconnected (a UART for the internal loop).
--ft232-echo adds QEMU's emulated FT232 on an xHCI controller, whose far end this runner
answers as a loopback plug (every byte echoed).
"""
import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--qemu", default="qemu-system-x86_64")
    parser.add_argument("--kernel", required=True)
    parser.add_argument("--initrd", required=True)
    parser.add_argument("--scenario", required=True)
    parser.add_argument("--serial-pair", action="store_true")
    parser.add_argument("--ft232-echo", action="store_true")
    parser.add_argument("--log")
    parser.add_argument("--timeout", type=float, default=240)
    parser.add_argument("--memory", default="768")
    args = parser.parse_args()

    qemu = shutil.which(args.qemu)
    if qemu is None:
        print(f"SKIP: {args.qemu} is not installed (scripts/install-deps.sh installs qemu-system-x86)")
        return SKIP
    for what, path in (("kernel", args.kernel), ("guest image", args.initrd)):
        if not os.path.isfile(path):
            print(f"SKIP: no {what} at {path} (scripts/fetch-guest.sh fetches Debian's kernel)")
            return SKIP

    work = tempfile.mkdtemp(prefix=f"kernel-{args.scenario}-")
    try:
        return Guest(args, qemu, work).run()
    finally:
        shutil.rmtree(work, ignore_errors=True)


class Guest:
    def __init__(self, args, qemu, work):
        self.args = args
        self.work = work
        self.started = time.monotonic()
        self.lock = threading.Lock()
        self.log = open(args.log, "w") if args.log else None
        self.monitor_path = os.path.join(work, "monitor.sock")
        self.monitor = None
        command = [qemu, "-nodefaults", "-no-reboot", "-display", "none", "-nic", "none",
                   "-m", args.memory, "-kernel", args.kernel, "-initrd", args.initrd,
                   "-chardev", "stdio,id=console,signal=off", "-serial", "chardev:console",
                   "-monitor", f"unix:{self.monitor_path},server=on,wait=off"]
        self.sockets = {}
        for name in ("uart1", "uart2"):
            if args.serial_pair:
                self.sockets[name] = os.path.join(work, name + ".sock")
                command += ["-chardev", f"socket,id={name},path={self.sockets[name]},server=on,wait=off",
                            "-serial", f"chardev:{name}"]
            else:
                command += ["-serial", "null"]
        command += ["-serial", "null"]
        if args.ft232_echo:
            self.sockets["ft232"] = os.path.join(work, "ft232.sock")
            command += ["-device", "qemu-xhci,id=xhci",
                        "-chardev", f"socket,id=ft232,path={self.sockets['ft232']},server=on,wait=off",
                        "-device", "usb-serial,chardev=ft232,id=ft232,bus=xhci.0,port=1,serial=FTQEMU01"]
        command += ["-append", f"console=ttyS0 loglevel=1 panic=-1 scenario={args.scenario} "
                               f"watchdog={int(args.timeout)}"]
        self.command = command

    def out(self, line):
        with self.lock:
            text = f"[{time.monotonic() - self.started:7.2f}] {line}"
            print(text, flush=True)
            if self.log:
                self.log.write(text + "\n")
                self.log.flush()

    def connect(self, path):
        for _ in range(200):
            try:
                peer = socket.socket(socket.AF_UNIX)
                peer.connect(path)
                return peer
            except OSError:
                time.sleep(0.05)
        raise RuntimeError(f"QEMU never listened on {path}")

    def relay(self, source, sink):
        while True:
            try:
                data = source.recv(4096)
            except OSError:
                return
            if not data:
                return
            sink.sendall(data)

    def run_monitor(self, command):
        try:
            if self.monitor is None:
                self.monitor = self.connect(self.monitor_path)
                self.monitor.settimeout(5)
                seen = b""
                while b"(qemu)" not in seen:
                    seen += self.monitor.recv(4096)
            self.monitor.sendall(command.encode() + b"\n")
            reply = b""
            while not reply.rstrip().endswith(b"(qemu)"):
                reply += self.monitor.recv(4096)
            text = re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", reply.decode(errors="replace")).replace("\r", "")
            lines = [l.strip() for l in text.split("\n")[1:] if l.strip() and l.strip() != "(qemu)"]
            self.out(f"MONITOR {command}: {' | '.join(lines) or 'done'}")
        except Exception as error:  # the guest waits for the effect and fails its own check
            self.out(f"MONITOR {command}: {error!r}")

    def run(self):
        self.out("QEMU " + " ".join(self.command))
        qemu = subprocess.Popen(self.command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
        if self.args.serial_pair:
            one, two = self.connect(self.sockets["uart1"]), self.connect(self.sockets["uart2"])
            threading.Thread(target=self.relay, args=(one, two), daemon=True).start()
            threading.Thread(target=self.relay, args=(two, one), daemon=True).start()
        if self.args.ft232_echo:
            plug = self.connect(self.sockets["ft232"])
            threading.Thread(target=self.relay, args=(plug, plug), daemon=True).start()

        deadline = self.args.timeout + 60  # the guest's own watchdog ends it first
        timer = threading.Timer(deadline, qemu.kill)
        timer.start()
        verdict, failures = None, []
        for raw in qemu.stdout:
            line = raw.decode(errors="replace").rstrip("\r\n").replace("\r", "")
            self.out(line)
            if line.startswith("HOSTCMD "):
                threading.Thread(target=self.run_monitor, args=(line[8:],), daemon=True).start()
            elif line.startswith("KTEST FAIL "):
                failures.append(line[len("KTEST FAIL "):])
            elif line.startswith("KTEST-END "):
                verdict = line[len("KTEST-END "):]
        rc = qemu.wait()
        timer.cancel()
        self.out(f"QEMU ended with {rc} after {time.monotonic() - self.started:.1f} s")
        if verdict is None:
            print(f"FAIL: the guest ended without a verdict (QEMU status {rc})")
            return 1
        if verdict.startswith("skip"):
            print(f"SKIP: {verdict[len('skip: '):]}")
            return SKIP
        for failure in failures:
            print(f"FAIL: {failure}")
        return 0 if verdict == "pass" and not failures else 1


if __name__ == "__main__":
    sys.exit(main())
