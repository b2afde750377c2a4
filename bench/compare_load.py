#!/usr/bin/env python3
"""Runs bench_load and reports a load of 2048 tiles of 644 frames each onto the card stand-in
(its checks off) against one memcpy of the same framed bytes, measured in the same run, and the
memory a load adds to the package it is given (the transport buffer, and no copy of the images).

usage: bench/compare_load.py [BUILD_DIR]   (default build/release)
"""
import json
import os
import subprocess
import sys


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
    program = os.path.join(build, "bench", "bench_load")
    out = subprocess.run(
        [program, "--benchmark_format=json", "--benchmark_repetitions=5",
         "--benchmark_report_aggregates_only=true"],
        check=True, capture_output=True, text=True).stdout
    cpu, real = {}, {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            name = b["run_name"].split("/")[0]
            cpu[name] = b["cpu_time"]
            real[name] = b["real_time"]
    peak = json.loads(subprocess.run([program, "--load-peak"], check=True, capture_output=True,
                                     text=True).stdout)

    ratio = cpu["BM_Load"] / cpu["BM_MemcpyFramed"]
    grown = peak["peak_kib"] - peak["resident_before_kib"]
    transport = peak["transport_bytes"] / 1024
    print(f"load / memcpy of the framed bytes, host CPU time: {ratio:.2f}  (at most 1.5)")
    print(f"load / memcpy, wall time (waits for the card too): {real['BM_Load'] / real['BM_MemcpyFramed']:.2f}")
    print(f"memory a load adds / transport buffer:            {grown / transport:.3f}"
          f"  ({grown / 1024:.1f} MiB over {transport / 1024:.1f} MiB; package {peak['package_bytes'] / 2**20:.1f} MiB)")
    print("medians (ms, CPU): " + ", ".join(f"{k[3:]} {v:.1f}" for k, v in sorted(cpu.items())))
    return 0 if ratio <= 1.5 else 1


if __name__ == "__main__":
    sys.exit(main())
