"""Starts the desktop window against the local site simulator: the simulator with the demo's
sample products, a sample list already loaded in the window, and the worker pointed at the
simulator. The window's own files go to a fresh folder, so a real user's settings stay untouched."""
import argparse
import json
import os
import subprocess
import sys
import tempfile

from openpyxl import Workbook

from run_demo import WORKER_PLAN, free_port


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", default="build")
    options = parser.parse_args()
    build = os.path.abspath(options.build_dir)

    work = tempfile.mkdtemp(prefix="tallyo-window-")
    # The worker's list of the demo: products on pages 1, 2 and 5, and one that is not listed.
    scenario = {"keywords": {keyword: {"plants": [{"mid": mid, "rank": rank, "carrier": carrier}] if rank else []}
                             for keyword, mid, rank, carrier in WORKER_PLAN}}
    scenario_file = os.path.join(work, "scenario.json")
    with open(scenario_file, "w", encoding="utf-8") as file:
        json.dump(scenario, file, ensure_ascii=False)
    site = subprocess.Popen([os.path.join(build, "tests", "site", "tallyo-site"), "--scenario", scenario_file],
                            stdout=subprocess.PIPE, text=True)
    debug_port = free_port()
    # The window asks the release service at start-up; a local stand-in offering the running
    # version answers "사용 가능" instead of an unreachable server.
    package = os.path.join(work, "Tallyo-current.zip")
    with open(package, "wb") as file:
        file.write(b"never downloaded: the release offered is the running version")
    tallyo = os.path.join(build, "src", "Tallyo")
    running_version = subprocess.run([tallyo, "--version"], capture_output=True, text=True,
                                     check=True).stdout.split()[-1]
    release_service = subprocess.Popen(
        [os.path.join(build, "tests", "release_service", "tallyo-release-service"), "--port", str(free_port()),
         "--version", running_version, "--package", package], stdout=subprocess.PIPE, text=True)
    try:
        release_url = release_service.stdout.readline().strip().rsplit(" ", 1)[-1]
        origin = site.stdout.readline().strip().rsplit(" ", 1)[-1]
        print(f"site simulator: {origin}")

        book = Workbook()
        sheet = book.active
        sheet.title = "조회목록"
        sheet.append(["몰이름", "키워드,MID", "상품링크"])
        for keyword, mid, _, _ in WORKER_PLAN:
            sheet.append(["데모몰", f"{keyword},{mid}", ""])
        sample = os.path.join(work, "sample_input.xlsx")
        book.save(sample)

        app_data = os.path.join(work, "appdata")
        settings_folder = os.path.join(app_data, "PELK_Tallyo", "sales")
        os.makedirs(settings_folder)
        with open(os.path.join(settings_folder, "settings.json"), "w", encoding="utf-8") as file:
            json.dump({"input_path": sample}, file, ensure_ascii=False, indent=2)

        environment = dict(os.environ)
        environment.update({
            "PELK_SEARCH_ORIGIN": origin,
            "PELK_PORTAL_DOMAINS": "127.0.0.1",
            "PELK_DEBUG_PORT": str(debug_port),
            "LOCALAPPDATA": app_data,
            "PELK_SERVER_URL": release_url,
        })
        print(f"window files: {work}", flush=True)
        window = subprocess.run([tallyo], env=environment)
        return window.returncode
    finally:
        site.terminate()
        site.wait(timeout=10)
        release_service.terminate()
        release_service.wait(timeout=10)
        # The worker leaves its Chrome running for the next run; this session has no next run.
        subprocess.run(["pkill", "-f", "--", f"--remote-debugging-port={debug_port}"], check=False)


if __name__ == "__main__":
    sys.exit(main())
