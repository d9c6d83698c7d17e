#!/usr/bin/env python3
"""The exporter under a path prefix, as behind a reverse proxy.

- Bad --web.route-prefix and --web.external-url values end the start with status 2 and
  a message naming the flag.
- With --web.route-prefix=/echo/round every endpoint, page and page file answers under
  the prefix and nowhere else (404 outside, also beside it: /echo/roundabout/...); the
  bare prefix redirects to the prefix with a slash; the landing page's links all answer;
  the lifecycle endpoints work there. Headless Chromium loads the map page under the
  prefix, and its script runs and fetches the map's data.
- Behind a proxy of the test's own that strips /proxied, with --web.external-url naming
  the proxy and --web.route-prefix=/: the landing page's links start with the external
  URL and answer through the proxy, and the map page works there too.

Needs no privilege (the cycles may fail without CAP_NET_RAW); as root it runs in a
network namespace of its own. Skips the browser's part without Chromium.

  prefix_test.py EXPORTER_BINARY
"""
import http.client
import http.server
import os
import re
import shutil
import subprocess
import threading
import urllib.error
import urllib.parse
import urllib.request

import harness as h

PREFIX = "/echo/round"
PAGES = ["/", "/metrics", "/map", "/map.js", "/map.css", "/map.json", "/probe?target=127.0.0.1",
         "/probes", "/probes?id=1", "/-/healthy", "/-/ready"]


def get(url, method="GET"):
    """(status, headers, body) without following redirects."""
    m = re.match(r"http://([^/]+)(/.*)$", url)
    conn = http.client.HTTPConnection(m.group(1), timeout=30)
    try:
        conn.request(method, m.group(2))
        resp = conn.getresponse()
        return resp.status, dict(resp.getheaders()), resp.read().decode()
    finally:
        conn.close()


def check_flag_errors(binary):
    try_help = "Try 'echoround-exporter --help' for more information.\n"
    cases = [
        (["--web.route-prefix=echo"],
         "invalid --web.route-prefix \"echo\": it does not start with /; want a path such as /echoround"),
        (["--web.route-prefix=/a/../b"],
         "invalid --web.route-prefix \"/a/../b\": it has a segment \"..\"; want a path such as /echoround"),
        (["--web.external-url=https://user:secret@mon.example/echo"],
         "invalid --web.external-url \"https://user:secret@mon.example/echo\": it has a user name or "
         "password; want a URL such as https://monitor.example/echoround"),
        (["--web.external-url=mon.example"],
         "invalid --web.external-url \"mon.example\": it does not start with http:// or https://; "
         "want a URL such as https://monitor.example/echoround"),
    ]
    for args, want in cases:
        r = subprocess.run([binary] + args + ["127.0.0.1"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True, stdin=subprocess.DEVNULL, timeout=30)
        h.check((r.returncode, r.stdout, r.stderr) == (2, "", "echoround-exporter: " + want + "\n" + try_help),
                "%s: %d %r %r" % (args, r.returncode, r.stdout, r.stderr))


def hrefs(page):
    return re.findall(r'href="([^"]*)"', page)


def map_loads(url, tmp, name):
    """Whether headless Chromium loads the map page at |url|, runs its script and gets the
    map's data; None without Chromium."""
    if shutil.which("chromium") is None:
        return None
    argv = h.chromium_argv(1000, 600, "--virtual-time-budget=8000", "--dump-dom") + [url]
    dom = subprocess.run(argv, stdout=subprocess.PIPE, stderr=open(os.path.join(tmp, name + ".log"), "w"),
                         stdin=subprocess.DEVNULL, timeout=120, text=True)
    h.check(dom.returncode == 0, "chromium %s: exit %s" % (url, dom.returncode))
    fetched = re.search(r"<body[^>]*data-fetched=", dom.stdout) is not None
    status = re.search(r'<div id="status">([^<]*)<', dom.stdout)
    h.check(fetched and status and "loading" not in status.group(1) and "cannot" not in status.group(1),
            "map page at %s did not load its data: %s" % (url, dom.stdout[:2000]))
    return True


def check_under_prefix(binary, tmp):
    e = h.Exporter(binary, ["--web.route-prefix=%s/" % PREFIX, "--web.enable-lifecycle",
                            "--probe.allow=127.0.0.1", "127.0.0.1"], os.path.join(tmp, "prefix.log"))
    base = "http://" + e.address
    for page in PAGES:
        status, _, body = get(base + PREFIX + page)
        h.check(status == 200, "%s%s: %d %s" % (PREFIX, page, status, body[:200]))
        for outside in ("", "/echo", PREFIX + "about"):
            status = get(base + outside + page)[0]
            h.check(status == 404, "%s%s outside the prefix: %d" % (outside, page, status))
    status, headers, _ = get(base + PREFIX)
    h.check(status == 301 and headers.get("Location") == "round/", "bare prefix: %d %s" % (status, headers))
    _, _, landing = get(base + PREFIX + "/")
    links = hrefs(landing)
    h.check(len(links) == 5, "landing page links: %s" % links)
    for link in links:
        status = get(urllib.parse.urljoin(base + PREFIX + "/", link))[0]
        h.check(status == 200, "landing page link %s: %d" % (link, status))
    h.check(get(base + "/-/reload", "POST")[0] == 404, "reload outside the prefix")
    status, _, body = get(base + PREFIX + "/-/reload", "POST")
    h.check((status, body) == (200, "reloaded\n"), "reload under the prefix: %d %r" % (status, body))
    if map_loads(base + PREFIX + "/map", tmp, "chromium-prefix") is None:
        print("the map page in a browser: skipped, needs chromium (Debian package chromium)")
    status, _, body = get(base + PREFIX + "/-/quit", "POST")
    h.check((status, body) == (200, "stopping\n"), "quit: %d %r" % (status, body))
    h.check(e.wait(15) == 0, "exporter did not end with 0 after /-/quit:\n%s" % e.text())


class StripProxy(http.server.ThreadingHTTPServer):
    """A reverse proxy on loopback: /proxied/X goes on to the exporter's /X."""

    def __init__(self, upstream):
        self.upstream = upstream
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if not self.path.startswith("/proxied/"):
                    self.send_error(404)
                    return
                status, headers, body = get("http://" + outer.upstream + self.path[len("/proxied"):])
                data = body.encode()
                self.send_response(status)
                self.send_header("Content-Type", headers.get("Content-Type", "text/plain"))
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        self.address = "127.0.0.1:%d" % self.server_address[1]
        threading.Thread(target=self.serve_forever, daemon=True).start()
        h.on_exit(self.shutdown)


def check_behind_proxy(binary, tmp):
    proxy = StripProxy(None)
    external = "http://%s/proxied" % proxy.address
    e = h.Exporter(binary, ["--web.external-url=" + external + "/", "--web.route-prefix=/", "127.0.0.1"],
                   os.path.join(tmp, "proxied.log"))
    proxy.upstream = e.address
    _, _, landing = get(external + "/")
    links = hrefs(landing)
    h.check(len(links) == 5 and all(l.startswith(external + "/") for l in links),
            "landing page links behind the proxy: %s" % links)
    for link in links:
        status = get(link)[0]
        h.check(status == 200, "%s through the proxy: %d" % (link, status))
    if map_loads(external + "/map", tmp, "chromium-proxy") is None:
        print("the map page behind the proxy: skipped, needs chromium")
    e.stop_cleanly()


def test():
    binary = h.exporter_binary()
    tmp = h.temp_dir("exporter-prefix-")
    h.own_namespace()
    check_flag_errors(binary)
    check_under_prefix(binary, tmp)
    check_behind_proxy(binary, tmp)


if __name__ == "__main__":
    h.main(test)
