"""`bash scripts/run.sh` as a newcomer runs it where there is a display: under a virtual X display the
window must come up with the demo's sample list loaded and its release check answered. The window
prints what it shows and saves a picture of itself (TALLYO_WINDOW_SNAPSHOT), then closes."""
import json
import os
import shutil
import subprocess
import sys
import tempfile

source, build = (os.path.abspath(folder) for folder in sys.argv[1:3])
sys.path.insert(0, os.path.join(source, "scripts", "demo"))
from run_demo import WORKER_PLAN  # noqa: E402  the list the window must show

work = tempfile.mkdtemp(prefix="tallyo-run-window-test-")
picture = os.path.join(work, "window.png")
# The demo keeps its files for whoever runs it; under this test they go with the test's folder.
environment = dict(os.environ, TALLYO_BUILD_DIR=build, TALLYO_WINDOW_SNAPSHOT=picture, TMPDIR=work)
for name in ("QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DISPLAY"):
    environment.pop(name, None)  # a real X server, as on a desktop
finished = subprocess.run(["xvfb-run", "-a", "-s", "-screen 0 1600x1000x24", "bash",
                           os.path.join(source, "scripts", "run.sh")],
                          cwd=source, env=environment, capture_output=True, text=True, timeout=280)
print(finished.stdout[-4000:])
print(finished.stderr[-4000:], file=sys.stderr)
failures = []
if finished.returncode != 0:
    failures.append(f"scripts/run.sh exited {finished.returncode}")
shown = None
for line in finished.stdout.splitlines():
    if line.startswith("window: "):
        shown = json.loads(line[len("window: "):])
if shown is None:
    failures.append("the window never reported what it shows")
else:
    version = subprocess.run([os.path.join(build, "src", "Tallyo"), "--version"], capture_output=True,
                             text=True, check=True).stdout.split()[-1]
    if shown["title"] != f"탈리오 v{version}":
        failures.append(f"title {shown['title']!r}")
    if shown["status"] != "사용 가능":
        failures.append(f"status {shown['status']!r} ({shown['message']!r}): the release check did not answer")
    rows = [" ".join(cells) for cells in shown["rows"]]
    if len(rows) != len(WORKER_PLAN):
        failures.append(f"{len(rows)} rows shown for {len(WORKER_PLAN)} sample products: {rows}")
    for keyword, mid, _, _ in WORKER_PLAN:
        if not any(keyword in row and mid in row for row in rows):
            failures.append(f"sample row {keyword},{mid} not in the window: {rows}")
    if not shown["picture_saved"] or not os.path.exists(picture):
        failures.append("no picture of the window")
    else:
        with open(picture, "rb") as file:
            head = file.read(24)
        width, height = int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")
        if head[:8] != b"\x89PNG\r\n\x1a\n" or width < 800 or height < 500:
            failures.append(f"picture is not a window-sized PNG ({width}x{height})")
        artifacts = os.path.join(build, "test_artifacts")
        os.makedirs(artifacts, exist_ok=True)
        shutil.copy2(picture, os.path.join(artifacts, "run_sh_window.png"))
shutil.rmtree(work, ignore_errors=True)
for failure in failures:
    print("FAIL:", failure, file=sys.stderr)
sys.exit(1 if failures else 0)
