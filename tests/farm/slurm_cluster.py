"""A one-node Slurm cluster on this machine for the farm's tests: munged, slurmctld and slurmd on
localhost, each run in the foreground as a child of the test, with its key, configuration, state,
spool, sockets and logs in one temporary folder. The daemons listen on 127.0.0.1 only, and are
stopped by their process ids.

It needs root (slurmd starts jobs as their users) and Debian's munge, slurmctld, slurmd and
slurm-client; where either is missing, start() raises ClusterUnavailable with the reason, and
ClusterStartFailed when the daemons do not come up.
"""

import os
import random
import shutil
import socket
import subprocess
import time

NODE = "localhost"
PARTITION = "farmtest"
# The daemons' ports are picked at random in this range, and again when one is taken.
PORT_RANGE = (20000, 60000)
# Small, so that a render of a few chunks is split into several job arrays, as a long one is on a
# cluster of Slurm's default (1001).
MAX_ARRAY_SIZE = 4
START_ATTEMPTS = 4
READY_SECONDS = 30


class ClusterUnavailable(Exception):
    """Slurm cannot run here at all (not root, or not installed); the message says why."""


class ClusterStartFailed(RuntimeError):
    """Slurm should run here but did not start; the message names the logs."""


def _free_port_pair():
    """Two consecutive ports no one listens on at the moment."""
    for _ in range(50):
        port = random.randrange(*PORT_RANGE)
        try:
            for candidate in (port, port + 1):
                with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
                    probe.bind(("127.0.0.1", candidate))
        except OSError:
            continue
        return port, port + 1
    raise ClusterStartFailed("no free pair of ports found")


SLURM_CONF = """\
ClusterName=zqfarmtest
SlurmctldHost={node}
SlurmctldPort={controller_port}
SlurmdPort={node_port}
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket={munge_socket}
StateSaveLocation={root}/state
SlurmdSpoolDir={root}/spool
SlurmctldPidFile={root}/slurmctld.pid
SlurmdPidFile={root}/slurmd.pid
SlurmctldLogFile={root}/slurmctld.log
SlurmdLogFile={root}/slurmd.log
MailProg=/bin/true
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/filetxt
JobCompLoc={root}/jobcomp.txt
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
MpiDefault=none
ReturnToService=2
SchedulerType=sched/builtin
SchedulerParameters=sched_interval=1
MinJobAge=4
MaxArraySize={max_array_size}
SlurmctldTimeout=10
SlurmdTimeout=10
InactiveLimit=0
KillWait=5
CommunicationParameters=NoCtldInAddrAny,NoInAddrAny
NodeName={node} NodeAddr=127.0.0.1 CPUs={cpus} RealMemory=500 State=UNKNOWN
PartitionName={partition} Nodes={node} Default=YES MaxTime=INFINITE State=UP
"""


class OneNodeCluster:
    """Start with start(), stop with stop() (also on failure: it stops whatever did start)."""

    def __init__(self, root):
        self.root = root
        self.munge_socket = os.path.join(root, "munge", "socket")
        self.conf = os.path.join(root, "slurm.conf")
        self._daemons = []  # (name, Popen), in start order

    # The environment in which sbatch, squeue and scontrol talk to this cluster.
    def environment(self):
        return dict(os.environ, SLURM_CONF=self.conf)

    def start(self):
        self._check_can_start()
        # munged wants every folder above its socket searchable by all: `root` is made so, and
        # the folders above it must be (as the system's temporary folder is).
        os.chmod(self.root, 0o755)
        for folder in ("munge", "state", "spool"):
            os.makedirs(os.path.join(self.root, folder), exist_ok=True)
        os.chmod(os.path.join(self.root, "munge"), 0o755)
        self._start_munge()
        for attempt in range(START_ATTEMPTS):
            self._write_conf(*_free_port_pair())
            controller = self._spawn("slurmctld", ["slurmctld", "-D", "-f", self.conf])
            slurmd = self._spawn("slurmd", ["slurmd", "-D", "-N", NODE, "-f", self.conf])
            if self._wait_until_ready(controller, slurmd):
                return
            # Most likely a port taken between the probe and the bind: try others.
            for name, daemon in (("slurmd", slurmd), ("slurmctld", controller)):
                self._stop_daemon(name, daemon)
                self._daemons.remove((name, daemon))
        raise ClusterStartFailed(f"slurmctld and slurmd did not come up:\n{self.log_tail()}")

    def stop(self):
        if any(name == "slurmctld" and daemon.poll() is None for name, daemon in self._daemons):
            self._cancel_jobs()
        for name, daemon in reversed(self._daemons):
            self._stop_daemon(name, daemon)
        self._daemons.clear()

    def run(self, *command):
        """Runs a Slurm client command against this cluster; returns its output."""
        return subprocess.run(command, env=self.environment(), stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=30).stdout

    def log_tail(self, lines=40):
        """The ends of the daemons' logs, for a failing test's message."""
        parts = []
        for name in ("slurmctld.log", "slurmd.log", "munged.out"):
            path = os.path.join(self.root, name)
            if os.path.exists(path):
                with open(path, errors="replace") as log:
                    parts.append(f"--- {name}\n" + "".join(log.readlines()[-lines:]))
        return "\n".join(parts)

    def _check_can_start(self):
        if os.geteuid() != 0:
            raise ClusterUnavailable("not root: slurmd has to start jobs as their users")
        for program in ("munged", "mungekey", "slurmctld", "slurmd", "sbatch", "squeue", "sinfo", "scancel"):
            if not shutil.which(program):
                raise ClusterUnavailable(f"{program} not installed (scripts/install-deps.sh installs it)")

    def _spawn(self, name, command):
        log = open(os.path.join(self.root, f"{name}.out"), "ab")
        with log:
            daemon = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                      env=self.environment())
        self._daemons.append((name, daemon))
        return daemon

    def _start_munge(self):
        key = os.path.join(self.root, "munge.key")
        subprocess.run(["mungekey", "--create", f"--keyfile={key}"], check=True, stdout=subprocess.DEVNULL)
        os.chmod(key, 0o600)
        munged = self._spawn("munged", [
            "munged", "--foreground", f"--socket={self.munge_socket}", f"--key-file={key}",
            f"--pid-file={self.root}/munge/munged.pid", f"--log-file={self.root}/munged.log",
            f"--seed-file={self.root}/munged.seed"])
        deadline = time.monotonic() + READY_SECONDS
        while not os.path.exists(self.munge_socket):
            if munged.poll() is not None or time.monotonic() > deadline:
                raise ClusterStartFailed(f"munged did not start:\n{self.log_tail()}")
            time.sleep(0.05)

    def _write_conf(self, controller_port, node_port):
        with open(self.conf, "w") as conf:
            conf.write(SLURM_CONF.format(node=NODE, partition=PARTITION, root=self.root, max_array_size=MAX_ARRAY_SIZE,
                                         munge_socket=self.munge_socket, cpus=len(os.sched_getaffinity(0)),
                                         controller_port=controller_port, node_port=node_port))

    def _wait_until_ready(self, controller, slurmd):
        """True once the node is idle; False when a daemon ended or the time ran out."""
        deadline = time.monotonic() + READY_SECONDS
        while time.monotonic() < deadline:
            if controller.poll() is not None or slurmd.poll() is not None:
                return False
            state = subprocess.run(["sinfo", "-h", "-n", NODE, "-o", "%T"], env=self.environment(),
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                   timeout=READY_SECONDS).stdout.strip()
            if state == "idle":
                return True
            time.sleep(0.2)
        return False

    def _cancel_jobs(self):
        """Cancels every job still queued or running, and waits a little for them to end."""
        jobs = self.run("squeue", "-h", "-o", "%A").split()
        if not jobs:
            return
        self.run("scancel", *jobs)
        deadline = time.monotonic() + 15
        while self.run("squeue", "-h", "-o", "%A").strip() and time.monotonic() < deadline:
            time.sleep(0.2)

    @staticmethod
    def _stop_daemon(name, daemon):
        if daemon.poll() is not None:
            return
        daemon.terminate()
        try:
            daemon.wait(timeout=10)
        except subprocess.TimeoutExpired:
            daemon.kill()
            daemon.wait()
