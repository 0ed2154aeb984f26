#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# The --html page in a real browser: ravek-batch over a tiny corpus whose names hold markup and
# a byte that is not UTF-8, its page opened in headless Chromium driven over the DevTools
# protocol (--remote-debugging-pipe, the standard library alone). Checked: no console error or
# uncaught exception, every chart and table drawn with a size, a click on a column header
# sorting that table, every record of the JSON report in exactly one cell of the per-image
# tables with its figure, names shown escaped and never as markup; the same for the page merge
# writes from two shards; compare's page of the two, drawn and sorting; --html refused where
# the other reports are. Screenshots at 1400 and 800 pixels wide are kept in OUTPUT_DIR.
# Exits 77 (skipped) with the reason when Chromium cannot run here; with CI set, that fails.
#
#   html_report_test.py RAVEK_BATCH SOURCE_DIR OUTPUT_DIR
#   html_report_test.py shoot PAGE.html OUT.png WIDTH HEIGHT [SELECTOR]
#     a screenshot of a page's top, or from the element SELECTOR on
import base64
import fcntl
import html.parser
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time


class Skip(Exception):
    pass


class Browser:
    """Headless Chromium over the DevTools pipe: messages are JSON texts ended by a NUL byte,
    written to the browser's fd 3 and read from its fd 4."""

    def __init__(self, profile):
        exe = shutil.which("chromium") or shutil.which("chromium-browser")
        if exe is None:
            raise Skip("chromium is not installed (Debian package chromium)")
        to_browser_r, to_browser_w = os.pipe()
        from_browser_r, from_browser_w = os.pipe()
        # Above 4, so that placing them on 3 and 4 in the child overwrites none of them.
        high = [fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10) for fd in (to_browser_r, from_browser_w)]

        def child():
            os.dup2(high[0], 3)
            os.dup2(high[1], 4)

        args = [exe, "--headless", "--disable-gpu", "--no-sandbox", "--remote-debugging-pipe",
                "--no-first-run", "--no-default-browser-check", "--disable-extensions",
                "--hide-scrollbars", "--user-data-dir=" + profile, "about:blank"]
        self.process = subprocess.Popen(args, preexec_fn=child, close_fds=False,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE)
        for fd in [to_browser_r, from_browser_w] + high:
            os.close(fd)
        self.write = os.fdopen(to_browser_w, "wb", buffering=0)
        self.read = os.fdopen(from_browser_r, "rb", buffering=0)
        self.buffer = b""
        self.next_id = 0
        self.events = []
        self.session = None
        try:
            self.call("Browser.getVersion", timeout=30)
        except Exception as e:
            raise Skip("chromium does not start here: %s; %s" % (e, self.stderr_tail()))

    def stderr_tail(self):
        if self.process.poll() is None:
            return "still running"
        return self.process.stderr.read().decode(errors="replace")[-800:]

    def _message(self, deadline):
        while b"\0" not in self.buffer:
            if time.monotonic() > deadline:
                raise TimeoutError("no answer from chromium")
            import select
            ready, _, _ = select.select([self.read], [], [], 0.5)
            if ready:
                chunk = self.read.read(1 << 16)
                if not chunk:
                    raise EOFError("chromium closed the pipe")
                self.buffer += chunk
        text, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(text)

    def call(self, method, params=None, session=True, timeout=60):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            message["sessionId"] = self.session
        self.write.write(json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            answer = self._message(deadline)
            if answer.get("id") == self.next_id:
                if "error" in answer:
                    raise RuntimeError("%s: %s" % (method, answer["error"]))
                return answer.get("result", {})
            self.events.append(answer)

    def wait_for(self, method, timeout=60):
        deadline = time.monotonic() + timeout
        for i, event in enumerate(self.events):
            if event.get("method") == method:
                return self.events.pop(i)
        while True:
            event = self._message(deadline)
            if event.get("method") == method:
                return event
            self.events.append(event)

    def open_page(self, width, height):
        target = self.call("Target.createTarget", {"url": "about:blank"}, session=False)
        self.session = self.call("Target.attachToTarget",
                                 {"targetId": target["targetId"], "flatten": True},
                                 session=False)["sessionId"]
        for domain in ("Page", "Runtime", "Log"):
            self.call(domain + ".enable")
        self.resize(width, height)

    def resize(self, width, height):
        self.call("Emulation.setDeviceMetricsOverride",
                  {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})

    def navigate(self, url):
        self.events = [e for e in self.events if e.get("method") != "Page.loadEventFired"]
        self.call("Page.navigate", {"url": url})
        self.wait_for("Page.loadEventFired")

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                "awaitPromise": True})
        if "exceptionDetails" in result:
            raise RuntimeError("script failed: %s" % result["exceptionDetails"])
        return result["result"].get("value")

    def click(self, x, y):
        for kind in ("mousePressed", "mouseReleased"):
            self.call("Input.dispatchMouseEvent", {"type": kind, "x": x, "y": y,
                                                   "button": "left", "clickCount": 1})

    def screenshot(self, path):
        data = self.call("Page.captureScreenshot", {"format": "png"})["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def errors(self):
        found = []
        for e in self.events:
            method, params = e.get("method"), e.get("params", {})
            if method == "Runtime.exceptionThrown":
                found.append(json.dumps(params.get("exceptionDetails", {}))[:400])
            elif method == "Runtime.consoleAPICalled" and params.get("type") in ("error", "assert"):
                found.append(json.dumps(params.get("args", []))[:400])
            elif method == "Log.entryAdded" and params.get("entry", {}).get("level") == "error":
                found.append(params["entry"].get("text", "")[:400])
        return found

    def close(self):
        try:
            self.call("Browser.close", session=False, timeout=10)
        except Exception:
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


class PageCells(html.parser.HTMLParser):
    """What the page holds without scripts: the per-image cells by record, each with its text,
    its table's group and its column's label; and the text of every element."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.cells, self.group, self.columns, self.column, self.current = {}, None, [], 0, None
        self.text, self.row, self.in_name = [], {"image": ""}, False

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "div" and "per-image" in (a.get("class") or "").split():
            self.group, self.columns = a["data-group"], []
        if tag == "th" and self.group is not None:
            self.columns.append(a.get("data-column"))
            self.current = None
        if tag == "tr":
            self.column, self.row = 0, {"image": ""}
        if tag == "td" and "name" in (a.get("class") or "").split():
            self.row["image"] = a.get("title")
            self.in_name = True
        if tag == "td":
            if "data-record" in a:
                index = int(a["data-record"])
                if index in self.cells:
                    raise AssertionError("record %d shown twice" % index)
                self.cells[index] = {"group": self.group, "column": self.columns[self.column],
                                     "text": "", "row": self.row}
                self.current = index
            else:
                self.current = None
            self.column += 1

    def handle_endtag(self, tag):
        if tag == "td":
            self.current, self.in_name = None, False
        if tag == "section":
            self.group = None

    def handle_data(self, data):
        self.text.append(data)
        if self.in_name:
            self.row["shown"] = self.row.get("shown", "") + data
        if self.current is not None:
            self.cells[self.current]["text"] += data


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def check_page_against_json(page, report):
    """Every record of the JSON in exactly one cell: its coder's table (the codecs' for an image
    codec), its predictor's or codec's column, its bpp to three decimals."""
    with open(report, encoding="utf-8") as f:
        records = json.load(f)["records"]
    with open(page, encoding="utf-8") as f:
        parser = PageCells()
        parser.feed(f.read())
    check(sorted(parser.cells) == list(range(len(records))),
          "%s shows records %s, the JSON holds %d" % (page, sorted(parser.cells), len(records)))
    for i, r in enumerate(records):
        cell = parser.cells[i]
        group = "image codecs" if r["kind"] == "image codec" else r["coder"]
        check(cell["group"] == group, "record %d in %s's table, not %s's" % (i, cell["group"],
                                                                             group))
        if r["kind"] == "image codec":
            check(cell["column"] == r["coder"], "record %d under %s" % (i, cell["column"]))
        else:
            check(cell["column"] == r["name"], "record %d (%s) under %s" % (i, r["name"],
                                                                            cell["column"]))
        if r["image_bytes"] is None:
            check(cell["row"]["image"] == r["image"],
                  "record %d of %r in the row of %r" % (i, r["image"], cell["row"]["image"]))
        if r["status"] == "measured":
            check(cell["text"] == "%.3f" % r["bpp"],
                  "record %d shows %r, not its bpp %.3f" % (i, cell["text"], r["bpp"]))
        else:
            check(cell["text"] in ("·", "failed"), "record %d (%s) shows %r" % (i, r["status"],
                                                                               cell["text"]))
    return parser


def check_in_browser(browser, page, out_dir, stem):
    browser.events = []
    browser.resize(1400, 1000)
    browser.navigate("file://" + page)
    errors = browser.errors()
    check(not errors, "console errors on %s: %s" % (page, errors))
    # Each table and each chart is drawn, with a size.
    sizes = browser.evaluate("""
      Array.from(document.querySelectorAll('table, svg.charts, svg.charts g[data-chart]'))
        .filter(e => !e.closest('[hidden]'))
        .map(e => { const r = e.getBoundingClientRect();
                    return [e.tagName + (e.dataset.chart ? ':' + e.dataset.chart : ''),
                            r.width, r.height]; })""")
    kinds = [s[0] for s in sizes]
    check(any(k.startswith("g:bpp-per-predictor") for k in kinds), "no predictor chart")
    check(any(k.startswith("g:size-against-time") for k in kinds), "no size-against-time chart")
    check(kinds.count("TABLE") >= 3, "tables shown: %s" % kinds)
    for kind, width, height in sizes:
        check(width > 50 and height > 20, "%s drawn %gx%g" % (kind, width, height))
    # The chart fills the column it stands in, as the viewBox scales it.
    fit = browser.evaluate("""(() => { const s = document.querySelector('svg.charts');
      return [s.getBoundingClientRect().width,
              Math.min(s.parentElement.clientWidth, parseFloat(getComputedStyle(s).maxWidth)),
              s.getAttribute('viewBox')]; })()""")
    check(fit[2] and abs(fit[0] - fit[1]) < 2, "chart %s wide, not %s" % (fit[0], fit[1]))
    # The coder choice shows one per-image table at a time.
    shown = browser.evaluate("""Array.from(document.querySelectorAll('.per-image'))
        .filter(p => !p.hidden).length""")
    check(shown == 1, "%s per-image tables shown at once" % shown)
    # A click on the bpp header of the first totals table sorts its rows by bpp, a second click
    # the other way round.
    for direction in ("ascending", "descending"):
        point = browser.evaluate("""(() => {
          const th = Array.from(document.querySelector('table.totals').tHead.rows[0].cells)
            .find(c => c.textContent.trim() === 'bpp');
          th.scrollIntoView({block: 'center'});
          const r = th.getBoundingClientRect();
          return [r.x + r.width / 2, r.y + r.height / 2]; })()""")
        browser.click(point[0], point[1])
        order = browser.evaluate("""(() => {
          const t = document.querySelector('table.totals');
          const c = Array.from(t.tHead.rows[0].cells).findIndex(c => c.textContent.trim() === 'bpp');
          return [t.tHead.rows[0].cells[c].getAttribute('aria-sort'),
                  Array.from(t.tBodies[0].rows).map(r => Number(r.cells[c].dataset.v))]; })()""")
        check(order[0] == direction, "header says %s after a click" % order[0])
        values = order[1]
        wanted = sorted(values, reverse=direction == "descending")
        check(len(values) > 1 and values == wanted, "bpp column not %s: %s" % (direction, values))
    # Image names are text, never markup.
    check(browser.evaluate("document.querySelectorAll('b.injected').length") == 0,
          "an image name became markup")
    check(not browser.errors(), "console errors after clicks: %s" % browser.errors())
    browser.evaluate("window.scrollTo(0, 0)")
    browser.screenshot(os.path.join(out_dir, stem + "-1400.png"))
    browser.resize(800, 1200)
    browser.navigate("file://" + page)
    check(not browser.errors(), "console errors at 800 px: %s" % browser.errors())
    overflow = browser.evaluate("document.documentElement.scrollWidth")
    check(overflow <= 800, "the page is %s px wide at 800" % overflow)
    browser.screenshot(os.path.join(out_dir, stem + "-800.png"))
    # With scripts off, the page is the same tables, all of them shown.
    browser.call("Emulation.setScriptExecutionDisabled", {"value": True})
    browser.navigate("file://" + page)
    panels = browser.evaluate("""Array.from(document.querySelectorAll('.per-image'))
        .map(p => p.hidden || p.getBoundingClientRect().height === 0)""")
    browser.call("Emulation.setScriptExecutionDisabled", {"value": False})
    check(panels and not any(panels), "with scripts off, per-image tables hidden: %s" % panels)


def check_comparison(browser, page, out_dir):
    """compare's page: both runs and its two tables drawn, the image-by-image one sorting."""
    browser.events = []
    browser.resize(1400, 1000)
    browser.navigate("file://" + page)
    check(not browser.errors(), "console errors on %s: %s" % (page, browser.errors()))
    heads = browser.evaluate("""Array.from(document.querySelectorAll('h2'))
        .map(h => h.textContent)""")
    check(heads == ["Runs", "Image by image", "Per population"], "sections %s" % heads)
    rows = browser.evaluate("""Array.from(document.querySelectorAll('table'))
        .map(t => t.tBodies[0].rows.length)""")
    check(rows[0] == 2 and all(n > 0 for n in rows), "table rows %s" % rows)
    point = browser.evaluate("""(() => {
      const th = Array.from(document.querySelectorAll('table')[1].tHead.rows[0].cells)
        .find(c => c.textContent.trim() === 'bpp A');
      th.scrollIntoView({block: 'center'});
      const r = th.getBoundingClientRect();
      return [r.x + r.width / 2, r.y + r.height / 2]; })()""")
    browser.click(point[0], point[1])
    values = browser.evaluate("""(() => {
      const t = document.querySelectorAll('table')[1];
      const c = Array.from(t.tHead.rows[0].cells).findIndex(c => c.textContent.trim() === 'bpp A');
      return Array.from(t.tBodies[0].rows).map(r => Number(r.cells[c].dataset.v)); })()""")
    check(len(values) > 1 and values == sorted(values), "bpp A not sorted: %s" % values)
    browser.evaluate("window.scrollTo(0, 0)")
    browser.screenshot(os.path.join(out_dir, "compare-1400.png"))


def run_batch(*args):
    result = subprocess.run([RAVEK_BATCH, *args], capture_output=True)
    if result.returncode != 0:
        raise AssertionError("ravek-batch %s: status %d\n%s" % (
            " ".join(map(str, args)), result.returncode, result.stderr.decode(errors="replace")))


def check_refusals(work, corpus, out):
    """--html is refused where the other reports are, before anything is written."""
    image = os.path.join(corpus, "rgb24.bmp")
    os.symlink(os.path.join(out, "elsewhere.html"), os.path.join(out, "link.html"))
    cases = [
        (["--html", image, image], "names an input"),
        (["--html", os.path.join(corpus, "x.html"), image], "inside the images' folder"),
        (["--html", os.path.join(out, "same.html"), "--json", os.path.join(out, ".", "same.html"),
          image], "name the same file"),
        (["--residuals", os.path.join(out, "pics"), "--html",
          os.path.join(out, "pics", "rgb24.bmp.sheet.png"), image], "names a residual picture"),
        (["--keep-streams", os.path.join(out, "kept"), "--html",
          os.path.join(out, "kept", "k.html"), image], "inside the --keep-streams folder"),
        (["--html", os.path.join(out, "link.html"), image], "cannot be written"),
        (["--html", os.path.join(out, "no", "such", "x.html"), image], "cannot be written"),
        (["--html", "-", image], "--html needs a file, not standard output"),
        (["merge", os.path.join(out, "part1.json"), os.path.join(out, "part2.json"), "--html",
          os.path.join(out, "part1.json")], "names an input"),
        (["compare", os.path.join(out, "part1.json"), os.path.join(out, "part2.json"), "--html",
          os.path.join(out, ".", "part2.json")], "names an input"),
    ]
    for args, says in cases:
        before = sorted(os.listdir(out))
        if args[0] not in ("merge", "compare"):
            args = ["-q", "-p", "0", "-f", "xz:0"] + args
        result = subprocess.run([RAVEK_BATCH, *args], capture_output=True, text=True,
                                errors="replace")
        check(result.returncode == 2 and says in result.stderr,
              "%s: status %d, %r" % (args, result.returncode, result.stderr))
        check(sorted(os.listdir(out)) == before, "%s wrote something" % args)


def main():
    global RAVEK_BATCH
    if len(sys.argv) in (6, 7) and sys.argv[1] == "shoot":
        with tempfile.TemporaryDirectory() as profile:
            browser = Browser(profile)
            try:
                browser.open_page(int(sys.argv[4]), int(sys.argv[5]))
                browser.navigate("file://" + os.path.abspath(sys.argv[2]))
                browser.evaluate("""Promise.all(Array.from(document.images).map(i => {
                    i.loading = 'eager'; return i.decode().catch(() => null); }))""")
                if len(sys.argv) == 7:
                    browser.evaluate("document.querySelector(%s).scrollIntoView()" %
                                     json.dumps(sys.argv[6]))
                browser.screenshot(sys.argv[3])
            finally:
                browser.close()
        return 0
    if len(sys.argv) != 4:
        print(__doc__ or "usage: html_report_test.py RAVEK_BATCH SOURCE_DIR OUTPUT_DIR",
              file=sys.stderr)
        return 2
    RAVEK_BATCH, source, out_dir = sys.argv[1], sys.argv[2], os.path.abspath(sys.argv[3])
    os.makedirs(out_dir, exist_ok=True)
    bmpsuite = os.path.join(source, "..", "shared", "testdata", "bmpsuite", "g")
    with tempfile.TemporaryDirectory() as work:
        corpus = os.path.join(work, "corpus")
        os.makedirs(os.path.join(corpus, "grey"))
        # Names that would be markup, and one that is not UTF-8.
        shutil.copy(os.path.join(bmpsuite, "pal8.bmp"),
                    os.path.join(corpus, "grey", "a<b class=injected>&amp;\"'.bmp"))
        shutil.copy(os.path.join(bmpsuite, "rgb24.bmp"), os.path.join(corpus, "rgb24.bmp"))
        shutil.copy(os.path.join(bmpsuite, "pal8gs.bmp"),
                    os.fsdecode(os.path.join(os.fsencode(corpus), b"caf\xe9.bmp")))
        out = os.path.join(work, "out")
        os.makedirs(out)
        common = ["-q", "-j2", "-p", "0-2,12,med", "-f", "zstd:3,bzip2", "--codecs", "png",
                  "--entropy"]
        page = os.path.join(out, "run.html")
        run_batch(*common, "--residuals", os.path.join(out, "pics"), "--json",
                  os.path.join(out, "run.json"), "--plot", os.path.join(out, "run.svg"),
                  "--html", page, corpus)
        for k in (1, 2):
            run_batch(*common, "--shard", "%d/2" % k, "--json",
                      os.path.join(out, "part%d.json" % k), corpus)
        merged = os.path.join(out, "merged.html")
        run_batch("merge", "-q", os.path.join(out, "part1.json"),
                  os.path.join(out, "part2.json"), "--json", os.path.join(out, "merged.json"),
                  "--html", merged)

        parser = check_page_against_json(page, os.path.join(out, "run.json"))
        text = "".join(parser.text)
        check("a<b class=injected>&amp;\"'.bmp" in text, "the name with markup not shown as text")
        check("caf\\xe9.bmp" in text, "the name that is not UTF-8 not shown escaped")
        with open(page, encoding="utf-8") as f:
            source_text = f.read()
        check("<script src" not in source_text and "<link" not in source_text and
              "http://" not in source_text.replace('xmlns="http://www.w3.org/2000/svg"', ""),
              "the page reaches outside itself")
        for href in ("run.json", "run.jsonl", "run.svg", "pics/rgb24.bmp.sheet.png",
                     "pics/grey/a%3Cb%20class%3Dinjected%3E%26amp%3B%22%27.bmp.sheet.png",
                     "pics/caf%E9.bmp.sheet.png"):
            check('href="%s"' % href in source_text, "no link to %s" % href)
        check_page_against_json(merged, os.path.join(out, "merged.json"))
        check("Merged from 2 parts" in open(merged, encoding="utf-8").read(), "no parts")
        compared = os.path.join(out, "compare.html")
        run_batch("compare", os.path.join(out, "run.json"), os.path.join(out, "merged.json"),
                  "--per-image", "--html", compared)
        check_refusals(work, corpus, out)

        with tempfile.TemporaryDirectory() as profile:
            browser = Browser(profile)
            try:
                browser.open_page(1400, 1000)
                check_in_browser(browser, page, out_dir, "run")
                # The contact sheets load from beside the page.
                loaded = browser.evaluate("""(async () => {
                  const images = Array.from(document.querySelectorAll('.sheets img'));
                  for (const i of images) { i.loading = 'eager'; i.scrollIntoView(); }
                  await Promise.all(images.map(i => i.decode().catch(() => null)));
                  return images.map(i => i.naturalWidth); })()""")
                check(len(loaded) == 3 and all(w > 0 for w in loaded),
                      "contact sheets loaded: %s" % loaded)
                check_in_browser(browser, merged, out_dir, "merged")
                check_comparison(browser, compared, out_dir)
            finally:
                browser.close()
    print("html report: pages, records and browser checks passed; screenshots in " + out_dir)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Skip as reason:
        if os.environ.get("CI"):
            print("FAIL: skipped (%s), but CI needs this test to run" % reason)
            sys.exit(1)
        print("SKIP: %s" % reason)
        sys.exit(77)
    except AssertionError as failure:
        print("FAIL: %s" % failure)
        sys.exit(1)
