#!/usr/bin/env python3
"""Reports the package reader against its floors, each baseline measured in the same run over the
same stored blob bytes:

  whole process   `vqu-cli package-inspect` of the bench package against the shell pipeline doing
                  the same essential work (`zstd -d -c` of the stored frames into `sha256sum`, and
                  `sha256sum` of the blobs stored raw), and against the same pipeline with
                  `openssl dgst -sha256`, which uses the processor's SHA instructions as the
                  reader does; the three in turn, medians;
  in process      the reader (bench_package) against zstd and OpenSSL SHA-256 of the same blobs
                  already in memory, one-shot and through one reused decompression context (as
                  the reader decodes);
  peak memory     the peak resident set of `vqu-cli package-inspect` against what it must hold: the
                  file it reads plus the decoded blobs.

usage: bench/compare_package.py [BUILD_DIR]   (default build/release)
"""
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

RUNS = 31
TARGETS = {"inspect": 0.33, "reader": 1.25, "peak": 1.0}


def timed(argv):
    """Wall time of one run, its processor time (its processes' together), and its peak resident
    set in KiB."""
    start = time.perf_counter()
    process = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    elapsed = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"failed: {' '.join(argv)}")
    return elapsed, usage.ru_utime + usage.ru_stime, usage.ru_maxrss


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
    program = os.path.join(build, "bench", "bench_package")
    cli = os.path.join(build, "tools", "vqu-cli", "vqu-cli")
    with tempfile.TemporaryDirectory(prefix="vqu-bench-") as work:
        env = dict(os.environ, VQU_BENCH_DIR=work)
        out = subprocess.run(
            [program, "--benchmark_format=json", "--benchmark_repetitions=5",
             "--benchmark_report_aggregates_only=true"],
            env=env, check=True, capture_output=True, text=True).stdout
        medians = {}
        for b in json.loads(out)["benchmarks"]:
            if b.get("aggregate_name") == "median":
                medians[b["run_name"].split("/")[0]] = b["real_time"]

        package = os.path.join(work, "vqu-bench-package.vqu")
        frames = os.path.join(work, "vqu-bench-frames.zst")
        raw = os.path.join(work, "vqu-bench-raw.bin")
        inspect = [cli, "package-inspect", package]

        def pipeline(digest):
            return ["sh", "-c", f"zstd -d -q -c '{frames}' | {digest} > /dev/null && {digest} '{raw}' > /dev/null"]

        commands = {"inspect": inspect, "sha256sum": pipeline("sha256sum"),
                    "openssl": pipeline("openssl dgst -sha256")}
        line = subprocess.run(inspect, check=True, capture_output=True, text=True).stdout
        decoded = int(re.search(r"uncompressedBytes=(\d+)", line).group(1))
        file_bytes = os.path.getsize(package)
        wall = {name: [] for name in commands}
        cpu = {name: [] for name in commands}
        peaks = []
        for command in commands.values():
            timed(command)
        for _ in range(RUNS):
            for name, command in commands.items():
                elapsed, used, peak = timed(command)
                wall[name].append(elapsed)
                cpu[name].append(used)
                if name == "inspect":
                    peaks.append(peak)

    ms = {name: statistics.median(times) * 1000 for name, times in wall.items()}
    cpu_ms = {name: statistics.median(times) * 1000 for name, times in cpu.items()}
    ratios = {
        "inspect": ms["inspect"] / ms["sha256sum"],
        "reader": medians["BM_PackageRead"] / medians["BM_InProcessFloor"],
        "peak": max(peaks) * 1024 / (file_bytes + decoded),
    }
    print(f"package-inspect / shell pipeline (zstd -d | sha256sum):  {ratios['inspect']:.3f}"
          f"  (target at most {TARGETS['inspect']}; {ms['inspect']:.1f} ms against {ms['sha256sum']:.1f} ms)")
    # Processor time is what the host's other load disturbs least.
    print(f"  the same in processor time (user + system):             {cpu_ms['inspect'] / cpu_ms['sha256sum']:.3f}")
    print(f"package-inspect / (zstd -d | openssl dgst -sha256):      {ms['inspect'] / ms['openssl']:.3f}"
          f"  ({ms['inspect']:.1f} ms against {ms['openssl']:.1f} ms)")
    print(f"  the same in processor time (user + system):             {cpu_ms['inspect'] / cpu_ms['openssl']:.3f}")
    print(f"(zstd -d | sha256sum) / (zstd -d | openssl dgst -sha256): {ms['sha256sum'] / ms['openssl']:.3f}")
    print(f"reader in process / zstd + SHA-256 in memory:            {ratios['reader']:.3f}"
          f"  (target at most {TARGETS['reader']})")
    print(f"reader in process / the same, one reused zstd context:   "
          f"{medians['BM_PackageRead'] / medians['BM_InProcessFloorReusedContext']:.3f}")
    print(f"package-inspect peak RSS / (file + decoded bytes):        {ratios['peak']:.3f}"
          f"  (target at most {TARGETS['peak']}; {max(peaks) / 1024:.1f} MiB against"
          f" {(file_bytes + decoded) / 2**20:.1f} MiB)")
    print(f"write / read in process:                                  "
          f"{medians['BM_PackageWrite'] / medians['BM_PackageRead']:.2f}")
    print("in-process medians (ms): " + ", ".join(f"{k[3:]} {v:.1f}" for k, v in sorted(medians.items())))
    return 0 if all(ratios[k] <= TARGETS[k] for k in TARGETS) else 1


if __name__ == "__main__":
    sys.exit(main())
