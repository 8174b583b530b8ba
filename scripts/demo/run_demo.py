#!/usr/bin/env python3
"""The demo behind `bash scripts/run.sh demo`: the real engine ranks a small list against the local
site simulator, and the ranks it finds are printed next to the simulator's truth."""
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

# (keyword, organic rank of the product to look for; None: a product from beyond the first 40)
PLAN = [
    ("무선 이어폰", 3),
    ("캠핑 의자", 17),
    ("스텐 텀블러", 36),
    ("등산화", None),
]


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def truth(origin, keyword):
    query = urllib.parse.urlencode({"query": keyword, "max_rank": 80})
    with urllib.request.urlopen(f"{origin}/__control/truth?{query}", timeout=10) as reply:
        return json.load(reply)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", default="build")
    options = parser.parse_args()
    build = os.path.abspath(options.build_dir)

    work = tempfile.mkdtemp(prefix="tallyo-demo-")
    site = subprocess.Popen([os.path.join(build, "tests", "site", "tallyo-site")],
                            stdout=subprocess.PIPE, text=True)
    try:
        first_line = site.stdout.readline().strip()
        origin = first_line.rsplit(" ", 1)[-1]
        print(f"site simulator: {origin}")

        rows = []
        for keyword, rank in PLAN:
            organic = truth(origin, keyword)["organic"]
            product = organic[rank - 1] if rank else organic[54]
            rows.append((keyword, product["mid"], rank))

        # The engine runs with its default files beside its executable.
        shutil.copy2(os.path.join(build, "src", "engine", "tallyo-engine"), work)
        book = Workbook()
        sheet = book.active
        sheet.title = "조회목록"
        sheet.append(["몰이름", "키워드,MID", "상품링크"])
        for keyword, mid, _ in rows:
            sheet.append(["데모몰", f"{keyword},{mid}", ""])
        book.save(os.path.join(work, "input.xlsx"))

        environment = dict(os.environ)
        environment.update({
            "PELK_SEARCH_ORIGIN": origin,
            "PELK_PORTAL_DOMAINS": "127.0.0.1",
            "PELK_DEBUG_PORT": str(free_port()),
            "LOCALAPPDATA": os.path.join(work, "appdata"),
        })
        if not environment.get("DISPLAY") and not environment.get("PELK_CHROME_ARGS"):
            environment["PELK_CHROME_ARGS"] = "--headless=new --disable-gpu"
        print(f"engine folder: {work}\n")
        engine = subprocess.run([os.path.join(work, "tallyo-engine")], cwd=work, env=environment)

        with open(os.path.join(work, "checkpoint.json"), encoding="utf-8") as file:
            results = {r["mid"]: r for r in json.load(file)["results"]}
        print("\n키워드            MID            찾은 순위  정답 순위  상태")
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
        port = os.environ.get("PELK_DEBUG_PORT")
        del port


if __name__ == "__main__":
    sys.exit(main())
