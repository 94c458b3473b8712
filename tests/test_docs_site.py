"""The built documentation as a browser shows it: the home page's title, and a tutorial's picture.

Runs where tests/run_docs.sh has built the site and names it in HULVO_DOCS_HTML;
headless Chromium opens the pages over a local HTTP server, and a small page
of ours reads what they rendered.
"""
import functools
import html
import http.server
import json
import os
import re
import shutil
import subprocess
import threading
from pathlib import Path

import pytest

SITE = os.environ.get("HULVO_DOCS_HTML")
pytestmark = pytest.mark.skipif(not SITE, reason="the docs are not built (tests/run_docs.sh builds and checks them)")

TUTORIALS = {"tutorials/clinic_forecast.html": "clinic_forecast.png", "tutorials/fit_arrival_rate.html": "fit_arrival_rate.png"}
# Loads each page in a frame big enough to hold it without scrolling (nothing
# waits for a lazy load), then writes what it found into <pre id="report">.
PROBE = """<!doctype html><html><body><pre id="report">pending</pre><script>
const pages = %s, report = {};
let left = pages.length;
for (const page of pages) {
  const frame = document.createElement("iframe");
  frame.style.width = "1280px"; frame.style.height = "20000px";
  frame.onload = () => {
    const doc = frame.contentDocument;
    const h1 = doc.querySelector("main h1");
    report[page] = {
      title: doc.title,
      heading: h1 ? h1.firstChild.textContent.trim() : null,
      heading_height: h1 ? h1.getBoundingClientRect().height : 0,
      images: [...doc.querySelectorAll("main img")].map(i => ({src: i.getAttribute("src"), width: i.naturalWidth, height: i.naturalHeight})),
      links: [...doc.querySelectorAll("main a.reference.internal")].map(a => a.getAttribute("href")),
    };
    if (--left === 0) document.getElementById("report").textContent = JSON.stringify(report);
  };
  frame.src = page;
  document.body.appendChild(frame);
}
</script></body></html>"""


def chromium():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        if path := shutil.which(name):
            return path
    pytest.fail("no Chromium on the path (Debian's package chromium)")


@pytest.fixture(scope="module")
def rendered(tmp_path_factory):
    pages = ["index.html", *TUTORIALS]
    probe = (PROBE % json.dumps(pages)).encode()

    class Handler(http.server.SimpleHTTPRequestHandler):
        def do_GET(self):
            if self.path != "/probe.html":
                return super().do_GET()
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(probe)))
            self.end_headers()
            self.wfile.write(probe)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Handler, directory=SITE))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        profile = tmp_path_factory.mktemp("chromium-profile")
        result = subprocess.run(
            [chromium(), "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", f"--user-data-dir={profile}",
             "--virtual-time-budget=20000", "--dump-dom", f"http://127.0.0.1:{server.server_address[1]}/probe.html"],
            capture_output=True, text=True, timeout=120)
    finally:
        server.shutdown()
        server.server_close()
    found = re.search(r'<pre id="report">(.*?)</pre>', result.stdout, re.S)
    assert found and found.group(1) != "pending", result.stdout[-2000:] + result.stderr[-2000:]
    return json.loads(html.unescape(found.group(1)))


def test_home_page_shows_its_title(rendered):
    home = rendered["index.html"]
    assert home["heading"] == "hulvo" and home["heading_height"] > 0
    assert home["title"].startswith("hulvo")


@pytest.mark.parametrize("page", TUTORIALS)
def test_tutorial_picture_loads(rendered, page):
    images = rendered[page]["images"]
    pictures = [i for i in images if i["src"].endswith(TUTORIALS[page])]
    assert pictures, images
    assert all(i["width"] > 0 and i["height"] > 0 for i in pictures), pictures


def test_the_fitting_tutorial_links_to_the_functions_it_uses(rendered):
    links = rendered["tutorials/fit_arrival_rate.html"]["links"]
    for name in ["fit", "forecast"]:
        assert f"../api/hulvo_tools.html#hulvo_tools.{name}" in links, links
