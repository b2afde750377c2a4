#!/usr/bin/env python3
"""Runs bench_package and reports the package reader against its two baselines, measured in the
same run over the same stored blob bytes, and the reader's peak memory against what it must hold
(the file it reads plus the decoded blobs).

usage: bench/compare_package.py [BUILD_DIR]   (default build/release)
"""
import json
import os
import subprocess
import sys
import tempfile


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
    program = os.path.join(build, "bench", "bench_package")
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
        # The same read with malloc backed by transparent huge pages: what is left once the
        # first touch of the decoded bytes' fresh pages is cheap.
        out = subprocess.run(
            [program, "--benchmark_format=json", "--benchmark_filter=BM_PackageRead",
             "--benchmark_repetitions=5", "--benchmark_report_aggregates_only=true"],
            env=dict(env, GLIBC_TUNABLES="glibc.malloc.hugetlb=1"),
            check=True, capture_output=True, text=True).stdout
        for b in json.loads(out)["benchmarks"]:
            if b.get("aggregate_name") == "median":
                medians["BM_PackageRead_hugepages"] = b["real_time"]
        peak = json.loads(subprocess.run(
            [program, "--read-peak", os.path.join(work, "vqu-bench-package.vqu")],
            env=env, check=True, capture_output=True, text=True).stdout)

    read = medians["BM_PackageRead"]
    cli = medians["BM_CliPipeline"]
    floor = medians["BM_InProcessFloor"]
    write = medians["BM_PackageWrite"]
    must_hold = (peak["file_bytes"] + peak["decoded_bytes"]) / 1024
    grown = peak["peak_kib"] - peak["resident_before_kib"]
    print(f"read / cli pipeline (zstd -d | sha256sum):   {read / cli:.3f}  (at most 0.35)")
    print(f"read / in-process floor (zstd + SHA-256):    {read / floor:.3f}  (at most 1.5)")
    print(f"read with huge-page malloc / floor:          {medians['BM_PackageRead_hugepages'] / floor:.3f}")
    print(f"write / read:                                 {write / read:.2f}")
    print(f"read peak memory / (file + decoded bytes):   {grown / must_hold:.3f}"
          f"  ({grown / 1024:.1f} MiB over {must_hold / 1024:.1f} MiB)")
    print("medians (ms): " + ", ".join(f"{k[3:]} {v:.1f}" for k, v in sorted(medians.items())))
    ok = read / cli <= 0.35 and read / floor <= 1.5
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
