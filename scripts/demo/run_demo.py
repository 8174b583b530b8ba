#!/usr/bin/env python3
"""The demos behind `bash scripts/run.sh demo` and `bash scripts/run.sh demo-basic`: the real engine
ranks a small list against the local site simulator, and the ranks it finds are printed next to the
simulator's truth. `demo` runs the worker as the desktop window does (the search to rank 400);
`demo-basic` runs the standalone engine in its basic top-40 mode."""
import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import urllib.parse
import urllib.request

from openpyxl import Workbook

# The sample list: (keyword, the product's MID, where the simulator places it, how its card carries
# the MID). The last product sits beyond the first 40 results.
BASIC_PLAN = [
    ("무선 이어폰", "88010000001", 3, "catalog_link"),
    ("캠핑 의자", "88010000002", 17, "nvmid_param"),
    ("스텐 텀블러", "88010000003", 36, "tracking_percent"),
    ("요가 매트", "88010000004", 9, "data_nv_mid"),
    ("등산화", "88010000005", 57, "catalog_link"),
]

# The worker's list: products on pages 1, 2 and 5 of 80 results, and one that is not listed at all
# (rank None).
WORKER_PLAN = [
    ("무선 이어폰", "88010000001", 12, "catalog_link"),
    ("캠핑 의자", "88010000002", 133, "nvmid_param"),
    ("스텐 텀블러", "88010000003", 352, "catalog_link"),
    ("요가 매트", "88010000004", None, "catalog_link"),
]


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def truth(origin, keyword, max_rank):
    query = urllib.parse.urlencode({"query": keyword, "max_rank": max_rank})
    with urllib.request.urlopen(f"{origin}/__control/truth?{query}", timeout=10) as reply:
        return json.load(reply)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--mode", choices=("worker", "basic"), default="worker")
    options = parser.parse_args()
    build = os.path.abspath(options.build_dir)
    plan = WORKER_PLAN if options.mode == "worker" else BASIC_PLAN
    max_rank = 400 if options.mode == "worker" else 40

    work = tempfile.mkdtemp(prefix="tallyo-demo-")
    scenario = {"keywords": {keyword: {"plants": [{"mid": mid, "rank": rank, "carrier": carrier}] if rank else []}
                             for keyword, mid, rank, carrier in plan}}
    scenario_file = os.path.join(work, "scenario.json")
    with open(scenario_file, "w", encoding="utf-8") as file:
        json.dump(scenario, file, ensure_ascii=False)
    site = subprocess.Popen([os.path.join(build, "tests", "site", "tallyo-site"), "--scenario", scenario_file],
                            stdout=subprocess.PIPE, text=True)
    debug_port = free_port()
    try:
        first_line = site.stdout.readline().strip()
        origin = first_line.rsplit(" ", 1)[-1]
        print(f"site simulator: {origin}")

        rows = []
        for keyword, mid, _, _ in plan:
            organic = truth(origin, keyword, max_rank)["organic"]
            rank = next((entry["rank"] for entry in organic if entry["mid"] == mid), None)
            rows.append((keyword, mid, rank if rank and rank <= max_rank else None))

        book = Workbook()
        sheet = book.active
        sheet.title = "조회목록"
        sheet.append(["몰이름", "키워드,MID", "상품링크"])
        for keyword, mid, _ in rows:
            sheet.append(["데모몰", f"{keyword},{mid}", ""])
        input_file = os.path.join(work, "input.xlsx")
        book.save(input_file)

        environment = dict(os.environ)
        environment.update({
            "PELK_SEARCH_ORIGIN": origin,
            "PELK_PORTAL_DOMAINS": "127.0.0.1",
            "PELK_DEBUG_PORT": str(debug_port),
            "LOCALAPPDATA": os.path.join(work, "appdata"),
        })
        if not environment.get("DISPLAY") and not environment.get("PELK_CHROME_ARGS"):
            environment["PELK_CHROME_ARGS"] = "--headless=new --disable-gpu"
        print(f"engine folder: {work}\n", flush=True)
        checkpoint = os.path.join(work, "checkpoint.json")
        if options.mode == "worker":
            # As the desktop window starts it: its own run folder, the GUI flag, rank 400.
            environment["RANK_GUI_MODE"] = "1"
            command = [os.path.join(build, "src", "Tallyo"), "--engine-worker",
                       "--input", input_file, "--result", os.path.join(work, "result.xlsx"),
                       "--checkpoint", checkpoint, "--debug", os.path.join(work, "debug"),
                       "--profile", os.path.join(work, "profile"), "--stop-file", os.path.join(work, "stop.flag"),
                       "--speed-profile", "fast", "--max-rank", str(max_rank)]
            engine = subprocess.run(command, cwd=work, env=environment)
        else:
            # The standalone engine runs with its default files beside its executable.
            shutil.copy2(os.path.join(build, "src", "engine", "tallyo-engine"), work)
            engine = subprocess.run([os.path.join(work, "tallyo-engine")], cwd=work, env=environment)

        with open(checkpoint, encoding="utf-8") as file:
            results = {r["mid"]: r for r in json.load(file)["results"]}
        print("\n키워드          MID            찾은 순위  정답 순위  상태")
        all_right = engine.returncode == 0
        for keyword, mid, rank in rows:
            result = results.get(mid, {})
            expected = str(rank) if rank else "-"
            found = result.get("rank") or "-"
            all_right = all_right and found == expected
            print(f"{keyword:<14} {mid:<14} {found:>8} {expected:>9}  {result.get('status', '없음')}")
        print("\n결과: " + ("모든 순위가 정답과 같습니다." if all_right else "정답과 다른 순위가 있습니다."))
        return 0 if all_right else 1
    finally:
        site.terminate()
        site.wait(timeout=10)
        # The engine leaves its Chrome running for the next run; the demo's has no next run.
        subprocess.run(["pkill", "-f", "--", f"--remote-debugging-port={debug_port}"], check=False)


if __name__ == "__main__":
    sys.exit(main())
