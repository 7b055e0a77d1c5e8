#!/usr/bin/env python3
"""A release host on loopback for the desktop program's self-update: the latest release TAG of
owner/bridge at /api/..., its manifest with the build's SHA-256 and the build itself (BUILD, served
as ASSET). Prints its base URL once it listens and serves until it is ended.
Usage: release_host.py BUILD ASSET TAG"""
import hashlib
import http.server
import json
import sys

build_path, asset, tag = sys.argv[1:4]
with open(build_path, "rb") as f:
    digest = hashlib.sha256()
    for chunk in iter(lambda: f.read(1 << 20), b""):
        digest.update(chunk)
sha = digest.hexdigest()
download = f"/owner/bridge/releases/download/{tag}/"


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def send(self, body, kind="application/json"):
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        base = f"http://127.0.0.1:{self.server.server_address[1]}"
        if self.path == "/api/repos/owner/bridge/releases/latest":
            self.send(json.dumps({"tag_name": tag, "body": "notes", "assets": [
                {"name": "release-manifest.json", "browser_download_url": f"{base}{download}release-manifest.json"}]}).encode())
        elif self.path == f"{download}release-manifest.json":
            self.send(json.dumps({"tag": tag, "components": {"bridge": {"version": tag.lstrip("v")}},
                                  "assets": {asset: {"sha256": sha}}}).encode())
        elif self.path == f"{download}{asset}":
            with open(build_path, "rb") as f:
                self.send(f.read(), "application/octet-stream")
        else:
            self.send_response(404)
            self.end_headers()


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(f"http://127.0.0.1:{server.server_address[1]}", flush=True)
server.serve_forever()
