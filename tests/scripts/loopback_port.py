"""A loopback port for a server a test starts."""
import random
import socket


def free_port():
    """A loopback port free a moment ago, below the ephemeral range: one the kernel hands out there
    could become, before the server binds it, the local end of another test's connection."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        ephemeral = int(f.read().split()[0])
    high = min(ephemeral, 65536) - 1
    low = max(1024, high - 12000)
    for _ in range(200):
        port = random.randint(low, high)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free loopback port below the ephemeral range")
