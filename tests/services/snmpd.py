"""A private snmpd for tests and benchmarks, and the Net-SNMP tools aimed at it.

Snmpd(dir) writes a configuration in `dir` that listens on 127.0.0.1 at a
free UDP port only, keeps its AgentX master socket and its persistent state
in `dir`, and knows one v2c community (read-write from 127.0.0.1) and one
SNMPv3 user with SHA authentication and AES privacy. It reads no system
configuration (-C -c FILE) and no MIB file: every name is numeric.

    with Snmpd(tmp) as snmpd:
        snmpd.tool("snmpget", "v2c", "1.3.6.1.2.1.1.3.0")
        snmpd.restart()

Readiness is the "NET-SNMP version" line that snmpd logs once its
transports are open; every wait is bounded.
"""
import ctypes
import os
import pathlib
import queue
import re
import signal
import socket
import subprocess
import threading
import time

COMMUNITY = "north-test"
USER, AUTH_PASS, PRIV_PASS = "north-v3", "north-auth-pass", "north-priv-pass"
VERSIONS = {
    "v2c": ["-v2c", "-c", COMMUNITY],
    "v3": ["-v3", "-u", USER, "-l", "authPriv", "-a", "SHA", "-A", AUTH_PASS,
           "-x", "AES", "-X", PRIV_PASS],
}
# Bounds, generous for a loaded 2-core machine and the sanitizer builds:
# seconds for any one wait, and for each try of a tool's request (snmpd
# waits up to AGENTX_TIMEOUT for the subagent, so a tool waits longer).
TIMEOUT = 20
AGENTX_TIMEOUT = 5
TOOL_TIMEOUT = 8


def die_with_parent():
    """preexec_fn of every process a test starts: SIGTERM when the test
    process ends, so that a test killed by its timeout leaves nothing
    running."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def net_snmp_env(directory):
    """Environment for every Net-SNMP program of a test: state and
    configuration in `directory`, no MIB files."""
    env = dict(os.environ)
    env.update(SNMP_PERSISTENT_DIR=str(directory / "persist"), SNMPCONFPATH=str(directory / "conf"),
               MIBS="", MIBDIRS=str(directory / "conf"))
    return env


class LineReader:
    """Reads a process's output lines in a thread, so that a test can wait
    for a line without blocking the process on a full pipe."""

    def __init__(self, stream):
        self.lines = []
        self._queue = queue.Queue()
        self._thread = threading.Thread(target=self._run, args=(stream,), daemon=True)
        self._thread.start()

    def _run(self, stream):
        for line in stream:
            self._queue.put(line.rstrip("\n"))
        self._queue.put(None)

    def wait_for(self, pattern, timeout=TIMEOUT):
        """The first new line that matches `pattern`; AssertionError after
        `timeout` seconds or at the end of the output."""
        deadline = time.monotonic() + timeout
        regex = re.compile(pattern)
        while True:
            left = deadline - time.monotonic()
            try:
                line = self._queue.get(timeout=max(left, 0.01))
            except queue.Empty:
                line = None if left <= 0 else ""
            if line is None:
                raise AssertionError(f"no line matching {pattern!r} within {timeout} s; "
                                     f"output so far:\n" + "\n".join(self.lines))
            if line:
                self.lines.append(line)
                if regex.search(line):
                    return line

    def text(self):
        while True:
            try:
                line = self._queue.get_nowait()
            except queue.Empty:
                break
            if line is not None:
                self.lines.append(line)
        return "\n".join(self.lines)


class Snmpd:
    def __init__(self, directory):
        self.dir = pathlib.Path(directory)
        (self.dir / "persist").mkdir(parents=True, exist_ok=True)
        (self.dir / "conf").mkdir(exist_ok=True)
        self.agentx = str(self.dir / "agentx")
        self.env = net_snmp_env(self.dir)
        self.config = self.dir / "snmpd.conf"
        self.port = None
        self.process = None
        self.output = None

    def _configure(self):
        self.port = free_udp_port()
        self.config.write_text(
            f"agentaddress udp:127.0.0.1:{self.port}\n"
            "master agentx\n"
            f"agentXSocket {self.agentx}\n"
            f"agentXTimeout {AGENTX_TIMEOUT}\n"
            f"rwcommunity {COMMUNITY} 127.0.0.1\n"
            f'createUser {USER} SHA "{AUTH_PASS}" AES "{PRIV_PASS}"\n'
            f"rwuser {USER} priv\n")

    def start(self):
        """Starts snmpd; the first start takes another free port when the
        one picked was taken in between (tests run side by side), a restart
        keeps its port."""
        first = self.port is None
        for attempt in range(3 if first else 1):
            if first:
                self._configure()
            # glibc overwrites what snmpd frees, so that a read of freed
            # memory (a registration changed under a request it has sent to
            # a subagent) shows as a wrong answer or a crash, not by luck.
            self.process = subprocess.Popen(
                ["snmpd", "-f", "-C", "-c", str(self.config), "-Le", "-p",
                 str(self.dir / "snmpd.pid")],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                text=True, env=dict(self.env, MALLOC_PERTURB_="165"),
                preexec_fn=die_with_parent)
            self.output = LineReader(self.process.stdout)
            try:
                self.output.wait_for(r"^NET-SNMP version")
                return self
            except AssertionError:
                self.stop()
                if attempt == 2 or not first:
                    raise
        return self

    def stop(self):
        if self.process is None:
            return
        self.process.terminate()
        try:
            self.process.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        self.process = None

    def restart(self):
        self.stop()
        self.start()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def tool(self, name, version, *args, check=True):
        """Runs snmpget, snmpwalk, snmpbulkwalk or snmpset against this snmpd
        with numeric output; returns the completed process."""
        command = [name, *VERSIONS[version], "-On", "-t", str(TOOL_TIMEOUT), "-r", "1",
                   f"127.0.0.1:{self.port}", *map(str, args)]
        result = subprocess.run(command, capture_output=True, text=True, timeout=4 * TOOL_TIMEOUT,
                                env=self.env)
        if check and result.returncode != 0:
            raise AssertionError(f"{' '.join(command)}: exit {result.returncode}\n"
                                 f"{result.stdout}{result.stderr}")
        return result


VARBIND = re.compile(r"^\.?([0-9.]+) = (?:([A-Za-z0-9]+): )?(.*)$")


def registered_names(snmpd, base):
    """The names under `base` that snmpd's registry holds (its own
    nsModuleTable: the index is context, name and priority)."""
    column = "1.3.6.1.4.1.8072.1.2.1.1.4"
    names = set()
    for oid, _, _ in varbinds(snmpd.tool("snmpwalk", "v2c", column).stdout):
        arcs = oid.lstrip(".")[len(column) + 1:].split(".")
        context = int(arcs[0])
        length = int(arcs[1 + context])
        name = ".".join(arcs[2 + context:2 + context + length])
        if name == base or name.startswith(base + "."):
            names.add(name)
    return names


def varbinds(output):
    """[(oid, type, value)] of the tools' numeric output; STRING values
    without their quotes."""
    out = []
    for line in output.splitlines():
        m = VARBIND.match(line)
        if not m:
            continue
        oid, kind, value = m.groups()
        if kind == "STRING" and len(value) >= 2 and value[0] == value[-1] == '"':
            value = value[1:-1]
        out.append((oid, kind, value))
    return out
