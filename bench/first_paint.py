"""Times launch -> "first-paint" on standard output for two programs; prints medians and their ratio."""
import os
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

RUNS = 7
GOAL_RATIO = 1.3


def one_run(binary, extra_env=None):
    home = tempfile.mkdtemp(prefix="sonavel-bench-")
    env = dict(os.environ, **(extra_env or {}), SONAVEL_BENCH_FIRST_PAINT="1", XDG_CONFIG_HOME=home,
               XDG_DATA_HOME=os.path.join(home, "data"), XDG_CACHE_HOME=os.path.join(home, "cache"))
    start = time.monotonic()
    proc = subprocess.Popen([binary], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    elapsed = None
    buffer = b""
    try:
        deadline = start + 30
        while time.monotonic() < deadline:
            ready, _, _ = select.select([proc.stdout], [], [], 0.5)
            if not ready:
                if proc.poll() is not None:
                    break
                continue
            chunk = os.read(proc.stdout.fileno(), 4096)
            if not chunk:
                break
            buffer += chunk
            if b"first-paint\n" in buffer:
                elapsed = (time.monotonic() - start) * 1000
                break
    finally:
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        shutil.rmtree(home, ignore_errors=True)
    if elapsed is None:
        raise SystemExit(f"{binary}: no first paint within 30 s")
    return elapsed


def median_ms(binary, extra_env=None):
    one_run(binary, extra_env)  # warm the page cache
    return statistics.median(one_run(binary, extra_env) for _ in range(RUNS))


def gpu_device():
    return os.path.exists("/dev/nvidiactl") or any(
        n.startswith(("renderD", "card")) for n in (os.listdir("/dev/dri") if os.path.isdir("/dev/dri") else []))


def main():
    player, floor = sys.argv[1], sys.argv[2]
    floor_ms = median_ms(floor)
    player_ms = median_ms(player)
    print(f"launch to first paint, median of {RUNS}:")
    print(f"  floor (minimal WebKitGTK window): {floor_ms:8.1f} ms")
    print(f"  sonavel:                          {player_ms:8.1f} ms")
    ratio = player_ms / floor_ms
    print(f"  ratio sonavel / floor:            {ratio:8.2f}   goal <= {GOAL_RATIO}   {'ok' if ratio <= GOAL_RATIO else 'MISSED'}")
    if not gpu_device() and "WEBKIT_SKIA_ENABLE_CPU_RENDERING" not in os.environ:
        # Without a GPU the player paints on the CPU without layer compositing; the floor
        # painting the same way shows what the player's own start-up costs beside that choice.
        cpu_floor_ms = median_ms(floor, {"WEBKIT_SKIA_ENABLE_CPU_RENDERING": "1", "WEBKIT_DISABLE_COMPOSITING_MODE": "1"})
        print(f"  floor painting on the CPU too:    {cpu_floor_ms:8.1f} ms   ratio {player_ms / cpu_floor_ms:.2f} (for reference)")


if __name__ == "__main__":
    main()
