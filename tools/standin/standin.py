#!/usr/bin/env python3
"""Local stand-ins of the outside services the launcher talks to.

Serves the maker's web host (pack manifest and files, news feeds, OAuth, user information), the
account API host, the release host and Fabric's metadata service from local data, on loopback
only: a direct HTTP listener (which also carries the control endpoints), a direct HTTPS listener
and an HTTP proxy that terminates TLS for the routed hosts itself and refuses everything else.
A throw-away CA is made at start; its file is named in the JSON line printed once all listeners
are up. Python standard library only, plus the openssl command-line tool.
"""

import argparse
import base64
import fcntl
import gzip
import hashlib
import http.server
import importlib
import json
import os
import re
import runpy
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import urllib.parse
from http import HTTPStatus

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
# The Fabric samples in <fixtures>/fabric-meta that the metadata service is built from.
FABRIC_LOADERS = "mirror_v2_versions_loader.json"
FABRIC_PROFILE = "profile_fabric-loader-0.15.6-1.20.4.json"

# ---------------------------------------------------------------------------------------------
# Settings


def read_build_settings(repo):
    """The defaults of cmake/settings.cmake, so that the stand-in answers for the same hosts."""
    values = {}
    try:
        with open(os.path.join(repo, "cmake", "settings.cmake"), encoding="utf-8") as f:
            text = f.read()
        for name, value in re.findall(r'set\((PVL_\w+)\s+"([^"]*)"', text):
            values.setdefault(name, value)
    except OSError:
        pass
    try:
        with open(os.path.join(repo, "CMakeLists.txt"), encoding="utf-8") as f:
            m = re.search(r"project\(\s*\w+\s+VERSION\s+([0-9.]+)", f.read())
            if m:
                values["PROJECT_VERSION"] = m.group(1)
    except OSError:
        pass
    return values


def default_settings():
    b = read_build_settings(REPO)
    fabric_url = b.get("PVL_FABRIC_META_URL", "https://meta.fabricmc.net")
    return {
        "web_host": b.get("PVL_WEB_HOST", "www.veskor.example"),
        "api_host": b.get("PVL_API_HOST", "api.veskor.example"),
        "release_host": b.get("PVL_RELEASE_HOST", "releases.veskor.example"),
        "fabric_host": urllib.parse.urlsplit(fabric_url).hostname or "meta.fabricmc.net",
        "release_account": b.get("PVL_RELEASE_ACCOUNT", "veskor"),
        "release_repository": b.get("PVL_RELEASE_REPOSITORY", "play-veskor-launcher"),
        "version": b.get("PROJECT_VERSION", "0.1.4"),
        "feeds": {
            b.get("PVL_FEED_DIVISION_PLAY_VESKOR", "play-veskor"): "guardian.rss",
            b.get("PVL_FEED_DIVISION_VESKOR_ONLINE", "veskor-online"): "content-encoded.rss",
            b.get("PVL_FEED_DIVISION_QUENRIK", "quenrik"): "narro.rss",
        },
        "fixtures": None,
        "manifest": None,
        "pack_files": None,
        "pack_source": None,
        "release_manifest": None,
        "release_package": None,
        "cert_dir": None,
        "info_file": None,
        "bind": "127.0.0.1",
        "http_port": 0,
        "https_port": 0,
        "proxy_port": 0,
        "verbose": False,
    }


# ---------------------------------------------------------------------------------------------
# Certificates


def make_certificates(folder, hosts):
    """A test CA and one server certificate for the hosts, localhost and 127.0.0.1."""
    os.makedirs(folder, exist_ok=True)
    ca_key = os.path.join(folder, "ca.key")
    ca_pem = os.path.join(folder, "ca.pem")
    key = os.path.join(folder, "server.key")
    csr = os.path.join(folder, "server.csr")
    pem = os.path.join(folder, "server.pem")
    ext = os.path.join(folder, "server.ext")
    names = sorted(set(hosts) | {"localhost"})
    alt = ",".join(["DNS:" + h for h in names] + ["IP:127.0.0.1"])
    with open(ext, "w", encoding="ascii") as f:
        f.write("basicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n"
                "subjectKeyIdentifier=hash\n"
                "authorityKeyIdentifier=keyid,issuer\n"
                f"subjectAltName={alt}\n")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run = lambda args: subprocess.run(["openssl"] + args, check=True, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.PIPE)
    run(["req", "-x509"] + ec + ["-keyout", ca_key, "-out", ca_pem, "-days", "7",
         "-subj", "/CN=Play Veskor stand-in test CA",
         "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    run(["req"] + ec + ["-keyout", key, "-out", csr, "-subj", "/CN=" + names[0]])
    run(["x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
         "-out", pem, "-days", "7", "-extfile", ext])
    return ca_pem, pem, key


# ---------------------------------------------------------------------------------------------
# Fault controls and the request log


class Controls:
    """Per-route faults and options, set through POST /__control, and a log of what was asked."""

    def __init__(self):
        self.lock = threading.Lock()
        self.faults = {}
        self.log = []
        self.authorizations = {}  # code -> authorize query, for the PKCE check
        # Requests held by a "hold" control, each until POST /__release lets them all go.
        self.released = threading.Event()
        self.holding = 0

    def reset(self):
        with self.lock:
            self.faults.clear()
            self.log.clear()
            self.authorizations.clear()

    def set(self, entry):
        route = entry.get("route")
        if not isinstance(route, str) or not route:
            raise ValueError("each control needs a route")
        key = (route, entry.get("path"))
        with self.lock:
            if entry.get("clear"):
                self.faults.pop(key, None)
            else:
                self.faults[key] = dict(entry)

    def take(self, route, path):
        """The controls that apply to this request of the route (a fault with "times" runs out):
        those set for its path, else those set for the whole route."""
        with self.lock:
            key = (route, path) if (route, path) in self.faults else (route, None)
            fault = self.faults.get(key)
            if not fault:
                return {}
            if "times" in fault:
                fault["times"] -= 1
                if fault["times"] <= 0:
                    del self.faults[key]
            return dict(fault)

    def record(self, item):
        with self.lock:
            self.log.append(item)

    def entries(self):
        with self.lock:
            return list(self.log)


# ---------------------------------------------------------------------------------------------
# Service handlers


class Reply:
    def __init__(self, status=200, body=b"", content_type="text/plain; charset=utf-8",
                 headers=None):
        self.status = status
        self.reason = None
        # Bytes, or a stream: an iterable of byte pieces with a len() (large pack files).
        self.body = body.encode("utf-8") if isinstance(body, str) else body
        self.headers = [("Content-Type", content_type)] if content_type else []
        self.headers += list(headers or [])
        self.chunked = False

    @staticmethod
    def json(value, status=200):
        return Reply(status, json.dumps(value, indent=2).encode("utf-8") + b"\n",
                     "application/json")


def whole(body):
    # Copied piece by piece: a stream may hand out views of one buffer that it reads into again.
    return body if isinstance(body, bytes) else b"".join(bytes(piece) for piece in body)


class Repeated:
    """A body sent over and over, never held whole: a body as long as a test needs."""

    def __init__(self, data, times):
        self.data = data
        self.times = times

    def __len__(self):
        return len(self.data) * self.times

    def __iter__(self):
        for _ in range(self.times):
            yield self.data


def throttled(body, size, every):
    """The body in pieces of `size` bytes, the next one `every` seconds after the last."""
    first = True
    for part in [body] if isinstance(body, bytes) else body:
        part = bytes(part)
        for at in range(0, len(part), size):
            if not first:
                time.sleep(every)
            first = False
            yield part[at:at + size]


def phrase(status):
    try:
        return HTTPStatus(status).phrase
    except ValueError:
        return ""


class FileStream:
    """An open file sent in large reads, so that serving costs little beside the client's work
    and a large file is never held whole."""

    PIECE = 1 << 20

    def __init__(self, f):
        self.f = f
        self.length = os.fstat(f.fileno()).st_size

    def __len__(self):
        return self.length

    def __iter__(self):
        with self.f:
            piece = bytearray(self.PIECE)
            view = memoryview(piece)
            left = self.length
            while left > 0:
                n = self.f.readinto(view[:min(left, self.PIECE)])
                if not n:
                    break
                left -= n
                # The same buffer is read into again only after the socket has taken it all.
                yield view[:n]


class FolderPackFiles:
    """Pack file bytes from a folder, by the entry's path, streamed from disk."""

    def __init__(self, folder):
        self.folder = os.path.abspath(folder)

    def __call__(self, entry):
        parts = [p for p in entry.get("path", "").split("/") if p not in ("", ".")]
        if not parts or any(p == ".." for p in parts):
            return None
        try:
            return FileStream(open(os.path.join(self.folder, *parts), "rb"))
        except OSError:
            return None


def load_pack_source(source):
    """"file.py:function" or "module:function": a function from a manifest entry to bytes."""
    target, _, name = source.rpartition(":")
    if not target or not name:
        raise ValueError("a pack source is given as FILE.py:FUNCTION or MODULE:FUNCTION")
    if target.endswith(".py"):
        return runpy.run_path(target)[name]
    return getattr(importlib.import_module(target), name)


class Services:
    def __init__(self, settings, controls):
        self.s = settings
        self.controls = controls
        self.pack_source = None
        if settings.get("pack_source"):
            self.pack_source = load_pack_source(settings["pack_source"])
        elif settings.get("pack_files"):
            self.pack_source = FolderPackFiles(settings["pack_files"])
        self._fabric_loaders = None
        account = re.escape(settings["release_account"])
        repo = re.escape(settings["release_repository"])
        self.routes = {
            "web": [
                (r"/launcher/quenrik/stable/manifest\.json", "manifest", self.manifest),
                (r"/launcher/quenrik/stable/files/(.+)", "files", self.pack_file),
                (r"/rss\.php", "rss", self.rss),
                (r"/oauth/authorize/?", "authorize", self.authorize),
                (r"/oauth/token/?", "token", self.token),
                (r"/api/account/userinfo/?", "userinfo", self.userinfo),
                (r"/oauth/logout/?", "logout", self.logout),
            ],
            "release": [
                (rf"/{account}/{repo}/releases/latest/download/latest\.json", "release-manifest",
                 self.release_manifest),
                (rf"/{account}/{repo}/releases/download/[^/]+/[^/]+", "release-package",
                 self.release_package),
            ],
            "fabric": [
                (r"/v2/versions/loader", "fabric-loaders", self.fabric_loaders),
                (r"/v2/versions/loader/([^/]+)", "fabric-loaders", self.fabric_loaders),
                (r"/v2/versions/loader/([^/]+)/([^/]+)/profile/json", "fabric-profile",
                 self.fabric_profile),
            ],
            "api": [(r"/api/.*", "account", self.account)],
        }

    def roles(self):
        s = self.s
        return {s["web_host"]: "web", s["api_host"]: "api", s["release_host"]: "release",
                s["fabric_host"]: "fabric"}

    def resolve(self, host, path):
        """(route name, handler, path groups) for a request; host None means any routed host."""
        if re.fullmatch(r"/__echo(/.*)?", path):
            return "echo", self.echo, ()
        role = self.roles().get(host) if host else None
        order = [role] if role else ["web", "release", "fabric", "api"]
        for r in order:
            for pattern, name, handler in self.routes[r]:
                m = re.fullmatch(pattern, path)
                if m:
                    return name, handler, m.groups()
        return None, None, ()

    # -- the maker's web host

    def manifest_bytes(self):
        path = self.s.get("manifest")
        if not path:
            return None
        with open(path, "rb") as f:
            return f.read()

    def manifest(self, req, opts):
        data = self.manifest_bytes()
        if data is None:
            return Reply(404, "no pack manifest is configured (--manifest)\n")
        return Reply(200, data, "application/json")

    def pack_file(self, req, opts, encoded):
        path = urllib.parse.unquote(encoded)
        entry = {"path": path}
        data = self.manifest_bytes()
        if data is not None:
            try:
                for item in json.loads(data.decode("utf-8")).get("files", []):
                    if isinstance(item, dict) and item.get("path") == path:
                        entry = item
                        break
            except (ValueError, AttributeError):
                pass
        content = self.pack_source(entry) if self.pack_source else None
        if content is None:
            return Reply(404, f"no pack file {path}\n")
        return Reply(200, content, "application/octet-stream")

    def rss(self, req, opts):
        division = req.query.get("division", [None])[0]
        name = self.s["feeds"].get(division)
        fixtures = self.s.get("fixtures")
        if not name or not fixtures:
            return Reply(404, f"no feed for division {division}\n")
        try:
            with open(os.path.join(fixtures, "rss", name), "rb") as f:
                body = f.read()
        except OSError:
            return Reply(404, f"feed file {name} is missing\n")
        kind = "application/atom+xml" if name.endswith(".atom") else "application/rss+xml"
        return Reply(200, body, kind + "; charset=utf-8")

    def authorize(self, req, opts):
        q = {k: v[0] for k, v in req.query.items()}
        redirect = q.get("redirect_uri")
        if not redirect:
            return Reply(400, "redirect_uri is missing\n")
        if opts.get("error"):
            answer = {"error": opts["error"], "state": q.get("state", "")}
        else:
            code = opts.get("code", "standin-code")
            with self.controls.lock:
                self.controls.authorizations[code] = q
            answer = {"code": code, "state": opts.get("state", q.get("state", ""))}
        sep = "&" if "?" in redirect else "?"
        location = redirect + sep + urllib.parse.urlencode(answer)
        return Reply(302, "", None, [("Location", location)])

    def token(self, req, opts):
        form = {k: v[0] for k, v in urllib.parse.parse_qs(req.body.decode("utf-8", "replace"),
                                                           keep_blank_values=True).items()}
        with self.controls.lock:
            asked = self.controls.authorizations.get(form.get("code", ""))
        if asked and asked.get("code_challenge"):
            verifier = form.get("code_verifier", "").encode("ascii", "replace")
            digest = base64.urlsafe_b64encode(hashlib.sha256(verifier).digest()).rstrip(b"=")
            if digest.decode("ascii") != asked["code_challenge"]:
                return Reply.json({"error": "invalid_grant",
                                   "error_description": "PKCE verification failed"}, 400)
        answer = opts.get("json", {
            "access_token": "standin-access-token",
            "token_type": "Bearer",
            "expires_in": 3600,
            "refresh_token": "standin-refresh-token",
        })
        return Reply.json(answer)

    def userinfo(self, req, opts):
        auth = req.header("Authorization") or ""
        if not auth.startswith("Bearer ") or len(auth) == len("Bearer "):
            return Reply.json({"message": "Authentication credentials were not provided."}, 401)
        return Reply.json(opts.get("json", {
            "id": 4242,
            "username": "standin",
            "display_name": "Stand-in Player",
            "email": "standin@" + self.s["web_host"],
            "minecraft_name": "StandinPlayer",
            "minecraft_uuid": "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0",
        }))

    def logout(self, req, opts):
        return Reply.json(opts.get("json", {"detail": "Signed out."}))

    # -- the account API host

    def account(self, req, opts):
        return Reply.json(opts.get("json", {"ok": True, "method": req.method, "path": req.path}))

    # -- the release host

    def release_manifest(self, req, opts):
        path = self.s.get("release_manifest")
        if path:
            with open(path, "rb") as f:
                return Reply(200, f.read(), "application/json")
        s = self.s
        version = s["version"]
        base = f"https://{s['release_host']}/{s['release_account']}/{s['release_repository']}"
        package = f"{base}/releases/download/v{version}/play-veskor-launcher_{version}_amd64.deb"
        return Reply.json(opts.get("json", {
            "version": version,
            "notes": "Stand-in release.",
            "pub_date": "2026-01-01T00:00:00Z",
            "platforms": {"linux-x86_64": {"url": package, "signature": ""}},
        }))

    def release_package(self, req, opts):
        path = self.s.get("release_package")
        if not path:
            return Reply(404, "no release package is configured (--release-package)\n")
        with open(path, "rb") as f:
            return Reply(200, f.read(), "application/octet-stream")

    # -- Fabric's metadata service

    def fabric_file(self, name):
        fixtures = self.s.get("fixtures")
        if not fixtures:
            return None
        try:
            with open(os.path.join(fixtures, "fabric-meta", name), "rb") as f:
                return f.read()
        except OSError:
            return None

    def loader_list(self):
        if self._fabric_loaders is None:
            data = self.fabric_file(FABRIC_LOADERS)
            self._fabric_loaders = json.loads(data) if data else []
        return self._fabric_loaders

    def fabric_loaders(self, req, opts, mc=None):
        loaders = self.loader_list()
        if not loaders:
            return Reply(404, "no Fabric fixtures (--fixtures)\n")
        if mc is None:
            return Reply.json(loaders)
        # Built as the fixtures' notes describe; installer data exists for a few versions only.
        out = []
        for loader in loaders:
            item = {"loader": loader,
                    "intermediary": {"maven": f"net.fabricmc:intermediary:{mc}", "version": mc,
                                     "stable": True}}
            meta = self.fabric_file(f"mirror_launcherMeta_{loader['version']}.json")
            if meta:
                item["launcherMeta"] = json.loads(meta)
            out.append(item)
        return Reply.json(out)

    def fabric_profile(self, req, opts, mc, loader):
        base = self.fabric_file(FABRIC_PROFILE)
        if base is None:
            return Reply(404, "no Fabric fixtures (--fixtures)\n")
        if (mc, loader) == ("1.20.4", "0.15.6"):
            return Reply(200, base, "application/json")
        if loader not in {e.get("version") for e in self.loader_list()}:
            return Reply(400, f"no Fabric loader {loader} for Minecraft {mc}\n")
        text = base.decode("utf-8").replace("0.15.6", loader).replace("1.20.4", mc)
        return Reply(200, text, "application/json")

    # -- for the client's own tests

    def echo(self, req, opts):
        lines = [f"{req.method} {req.target} {req.version}"]
        lines += [f"{k}: {v}" for k, v in req.headers]
        return Reply(200, ("\n".join(lines) + "\n\n").encode("utf-8") + req.body)


# ---------------------------------------------------------------------------------------------
# HTTP plumbing


class Incoming:
    def __init__(self, handler, host, target):
        self.method = handler.command
        self.target = target
        self.version = handler.request_version
        self.headers = list(handler.headers.items())
        split = urllib.parse.urlsplit(target)
        self.path = split.path
        self.query = urllib.parse.parse_qs(split.query, keep_blank_values=True)
        self.host = host
        self.body = b""

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None


class Reset(Exception):
    """The fault asked for the connection to be reset."""


class ServiceHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 60
    # The head and the body go out in separate writes; without this each answer waits for the
    # client's delayed acknowledgement.
    disable_nagle_algorithm = True

    def setup(self):
        ctx = getattr(self.server, "tls_context", None)
        if ctx is not None:
            self.request = ctx.wrap_socket(self.request, server_side=True)
            self.connection = self.request
        super().setup()

    def handle(self):
        try:
            super().handle()
        except (Reset, OSError, ssl.SSLError):
            self.close_connection = True

    def finish(self):
        try:
            super().finish()
        except OSError:
            pass

    def log_message(self, fmt, *args):
        if self.server.settings.get("verbose"):
            sys.stderr.write(f"[standin {self.server.listener}] {fmt % args}\n")

    def __getattr__(self, name):
        # Any method token is served, "get" and "PROPFIND" included.
        if name.startswith("do_"):
            return self.serve
        raise AttributeError(name)

    # -- request

    def read_body(self):
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            data = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def routed_host(self):
        """The routed host this request is for, or None when any route may answer."""
        fixed = getattr(self.server, "fixed_host", None)
        if fixed:
            return fixed
        host = (self.headers.get("Host") or "").rsplit(":", 1)[0].lower()
        return host if host in self.server.services.roles() else None

    def serve(self, host=None, target=None):
        services, controls = self.server.services, self.server.controls
        host = host or self.routed_host()
        target = target or self.path
        req = Incoming(self, host, target)
        req.body = self.read_body()
        if self.server.listener == "http" and req.path.startswith("/__") and \
                req.path != "/__echo" and not req.path.startswith("/__echo/"):
            return self.send_reply(self.control(req), {})
        controls.record({
            "listener": self.server.listener, "host": host or self.headers.get("Host"),
            "method": req.method, "target": target, "headers": req.headers,
            "body": req.body.decode("utf-8", "replace"),
        })
        name, handler, groups = services.resolve(host, req.path)
        if not name:
            return self.send_reply(Reply(404, f"no stand-in route for {req.path}\n"), {})
        opts = controls.take(name, urllib.parse.unquote(req.path))
        hops = int(opts.get("redirects", 0))
        hop = int(req.query.get("__hop", ["0"])[0] or 0)
        if hop < hops:
            query = [(k, v) for k, vs in req.query.items() if k != "__hop" for v in vs]
            query.append(("__hop", str(hop + 1)))
            location = req.path + "?" + urllib.parse.urlencode(query)
            return self.send_reply(Reply(302, "redirect\n", headers=[("Location", location)]),
                                   {})
        if opts.get("stall_before_head"):
            time.sleep(float(opts["stall_before_head"]))
        if opts.get("hold"):
            # Until the test says, so that it can look at the client meanwhile; bounded, so that
            # a test that never releases still ends.
            with controls.lock:
                controls.holding += 1
            controls.released.wait(float(opts.get("hold_limit", 300)))
        if opts.get("reset") == "before_head":
            self.reset()
        reply = handler(req, opts, *groups)
        self.send_reply(self.apply(reply, opts), opts)

    def apply(self, reply, opts):
        if "status" in opts:
            reply.status = int(opts["status"])
            if not any(k in opts for k in ("body", "body_b64", "json")):
                reply.body = f"{reply.status} {phrase(reply.status)}\n".encode("utf-8")
                reply.headers = [("Content-Type", "text/plain; charset=utf-8")]
        if "reason" in opts:
            reply.reason = opts["reason"]
        if "body" in opts:
            reply.body = opts["body"].encode("utf-8")
        if "body_b64" in opts:
            reply.body = base64.b64decode(opts["body_b64"])
        if "content_type" in opts:
            reply.headers = [h for h in reply.headers if h[0].lower() != "content-type"]
            reply.headers.append(("Content-Type", opts["content_type"]))
        for k, v in (opts.get("headers") or {}).items():
            reply.headers = [h for h in reply.headers if h[0].lower() != k.lower()]
            if v is not None:
                reply.headers.append((k, v))
        if opts.get("gzip"):
            reply.body = gzip.compress(whole(reply.body))
            reply.headers.append(("Content-Encoding", "gzip"))
        if opts.get("repeat"):
            reply.body = Repeated(whole(reply.body), int(opts["repeat"]))
        if opts.get("chunked"):
            reply.chunked = True
        return reply

    def reset(self):
        try:
            # Closing with unsent data would drop that data along with the connection, so the
            # reset would come too early: wait until the peer has everything.
            self.wfile.flush()
            deadline = time.monotonic() + 2
            while time.monotonic() < deadline:
                pending = fcntl.ioctl(self.connection.fileno(), termios.TIOCOUTQ, b"\0\0\0\0")
                if struct.unpack("i", pending)[0] == 0:
                    break
                time.sleep(0.01)
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                       struct.pack("ii", 1, 0))
            self.connection.close()
        finally:
            raise Reset()

    # -- response

    def send_reply(self, reply, opts):
        self.send_response(reply.status, reply.reason)
        for k, v in reply.headers:
            self.send_header(k, v)
        body = reply.body
        if reply.chunked:
            self.send_header("Transfer-Encoding", "chunked")
        elif not any(k.lower() == "content-length" for k, _ in reply.headers):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command == "HEAD":
            self.wfile.flush()
            return
        stall = float(opts.get("stall_in_body", 0) or 0)
        cut = opts.get("reset") == "in_body"
        if stall or cut:
            body = whole(body)
            half = max(1, len(body) // 2) if body else 0
            self.write_part(body[:half], reply.chunked)
            self.wfile.flush()
            if stall:
                time.sleep(stall)
            if cut:
                self.reset()
            body = body[half:]
        throttle = opts.get("throttle")
        if throttle:
            body = throttled(body, int(throttle["bytes"]), float(throttle["every"]))
        for piece in [body] if isinstance(body, bytes) else body:
            self.write_part(piece, reply.chunked)
            if throttle:
                self.wfile.flush()
        if reply.chunked:
            self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    def write_part(self, data, chunked):
        if not data:
            return
        if chunked:
            self.wfile.write(f"{len(data):x}\r\n".encode("ascii") + data + b"\r\n")
        else:
            self.wfile.write(data)

    # -- control endpoints (direct HTTP listener only)

    def control(self, req):
        controls = self.server.controls
        try:
            if req.path == "/__control" and req.method == "POST":
                entries = json.loads(req.body.decode("utf-8") or "[]")
                for entry in entries if isinstance(entries, list) else [entries]:
                    controls.set(entry)
                return Reply.json({"ok": True})
            if req.path == "/__release" and req.method == "POST":
                with controls.lock:
                    held, controls.holding = controls.holding, 0
                controls.released.set()
                return Reply.json({"ok": True, "released": held})
            if req.path == "/__holding":
                with controls.lock:
                    return Reply.json(controls.holding)
            if req.path == "/__reset" and req.method == "POST":
                controls.reset()
                return Reply.json({"ok": True})
            if req.path == "/__log":
                return Reply.json(controls.entries())
            if req.path == "/__info":
                return Reply.json(self.server.info)
        except (ValueError, TypeError) as e:
            return Reply.json({"ok": False, "error": str(e)}, 400)
        return Reply(404, f"no control endpoint {req.method} {req.path}\n")


class Tunnel:
    """Stands in for the server while a handler serves the requests inside one CONNECT tunnel."""

    def __init__(self, server, host):
        self.services = server.services
        self.controls = server.controls
        self.settings = server.settings
        self.info = server.info
        self.listener = "proxy"
        self.tls_context = None
        self.fixed_host = host


class ProxyHandler(ServiceHandler):
    def refuse(self, what):
        self.server.controls.record({"listener": "proxy", "refused": what})
        self.close_connection = True
        self.send_reply(Reply(502, f"the stand-in proxy does not reach {what}\n"), {})

    def do_CONNECT(self):
        host, _, port = self.path.rpartition(":")
        host = host.strip("[]").lower()
        if host not in self.server.services.roles() or not port.isdigit():
            return self.refuse(self.path)
        self.send_response(200, "Connection established")
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True
        tls = self.server.tunnel_context.wrap_socket(self.connection, server_side=True)
        ServiceHandler(tls, self.client_address, Tunnel(self.server, host))

    def serve(self, host=None, target=None):
        if not self.path.lower().startswith("http://"):
            self.close_connection = True
            return self.send_reply(Reply(400, "the stand-in proxy expects absolute URLs\n"), {})
        split = urllib.parse.urlsplit(self.path)
        host = (split.hostname or "").lower()
        if host not in self.server.services.roles():
            self.read_body()
            return self.refuse(split.netloc)
        target = urllib.parse.urlunsplit(("", "", split.path or "/", split.query, ""))
        return super().serve(host, target)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, handler, listener, services, controls, settings, tls=None):
        self.listener = listener
        self.services = services
        self.controls = controls
        self.settings = settings
        self.tls_context = tls
        self.tunnel_context = None
        self.info = {}
        super().__init__(address, handler)

    def handle_error(self, request, client_address):
        if self.settings.get("verbose"):
            super().handle_error(request, client_address)


def tls_context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    ctx.set_alpn_protocols(["http/1.1"])
    return ctx


# ---------------------------------------------------------------------------------------------
# Start and stop


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--config", help="JSON file with any of the settings below (underscored keys)")
    for name in ("web-host", "api-host", "release-host", "fabric-host", "release-account",
                 "release-repository", "version"):
        p.add_argument("--" + name)
    p.add_argument("--feed", action="append", default=[], metavar="DIVISION=FILE",
                   help="serve the feed file (in FIXTURES/rss) for that division")
    p.add_argument("--fixtures", help="the test data folder (rss/, fabric-meta/); default tests/fixtures")
    p.add_argument("--manifest", help="pack manifest file to serve")
    p.add_argument("--pack-files", help="folder the pack files are served from")
    p.add_argument("--pack-source", help="FILE.py:FUNCTION or MODULE:FUNCTION, manifest entry "
                                         "to bytes; replaces --pack-files")
    p.add_argument("--release-manifest", help="latest.json to serve instead of the generated one")
    p.add_argument("--release-package", help="update package file to serve")
    p.add_argument("--cert-dir", help="where the test CA and certificate go (default: temporary)")
    p.add_argument("--info-file", help="also write the start-up JSON line to this file")
    p.add_argument("--bind", help="loopback address to listen on (default 127.0.0.1)")
    for name in ("http-port", "https-port", "proxy-port"):
        p.add_argument("--" + name, type=int, help="0 picks a free port (the default)")
    p.add_argument("--exit-on-stdin-eof", action="store_true",
                   help="stop when standard input closes (for a parent process that may die)")
    p.add_argument("--demo", action="store_true",
                   help="print how to point the launcher here and log every request")
    p.add_argument("--verbose", action="store_true", help="log every request to stderr")
    return p.parse_args(argv)


def build_settings(args):
    s = default_settings()
    if args.config:
        with open(args.config, encoding="utf-8") as f:
            s.update(json.load(f))
    for key, value in vars(args).items():
        if key in s and value not in (None, False) and key != "feeds":
            s[key] = value
    for item in args.feed:
        division, _, name = item.partition("=")
        s["feeds"][division] = name
    if not s.get("fixtures"):
        # The same place the tests take them from.
        guess = os.path.join(REPO, "tests", "fixtures")
        if os.path.isdir(guess):
            s["fixtures"] = guess
    if not s.get("manifest"):
        bundled = os.path.join(REPO, "config", "quenrik-manifest.json")
        if os.path.isfile(bundled):
            s["manifest"] = bundled
    for h in ("web_host", "api_host", "release_host", "fabric_host"):
        s[h] = s[h].lower()
    return s


def missing_fixtures(s):
    """The sample files the services serve that are missing or empty in the fixtures folder."""
    folder = s.get("fixtures")
    if not folder:
        return []
    wanted = [os.path.join("rss", name) for name in s["feeds"].values()]
    wanted += [os.path.join("fabric-meta", name) for name in
               (FABRIC_LOADERS, FABRIC_PROFILE)]
    paths = [os.path.join(folder, w) for w in wanted]
    return [p for p in paths if not os.path.isfile(p) or os.path.getsize(p) == 0]


def main(argv):
    args = parse_args(argv)
    settings = build_settings(args)
    missing = missing_fixtures(settings)
    if missing:
        # Refused at start: serving 404 for them would fail the tests far from the cause.
        print("stand-in: test fixture missing or empty: " + ", ".join(missing), file=sys.stderr,
              flush=True)
        return 2
    if args.demo:
        settings["verbose"] = True
    own_dir = not settings.get("cert_dir")
    cert_dir = settings.get("cert_dir") or tempfile.mkdtemp(prefix="pvl-standin-")
    servers = []
    try:
        hosts = [settings[h] for h in ("web_host", "api_host", "release_host", "fabric_host")]
        ca, cert, key = make_certificates(cert_dir, hosts)
        controls = Controls()
        services = Services(settings, controls)
        bind = settings["bind"]
        direct = Server((bind, settings["http_port"]), ServiceHandler, "http", services,
                        controls, settings)
        secure = Server((bind, settings["https_port"]), ServiceHandler, "https", services,
                        controls, settings, tls_context(cert, key))
        proxy = Server((bind, settings["proxy_port"]), ProxyHandler, "proxy", services,
                       controls, settings)
        proxy.tunnel_context = tls_context(cert, key)
        servers = [direct, secure, proxy]
        info = {
            "http": direct.server_address[1],
            "https": secure.server_address[1],
            "proxy": proxy.server_address[1],
            "ca": ca,
            "cert_dir": cert_dir,
            "hosts": {"web": settings["web_host"], "api": settings["api_host"],
                      "release": settings["release_host"], "fabric": settings["fabric_host"]},
            "feeds": settings["feeds"],
            "pid": os.getpid(),
        }
        for server in servers:
            server.info = info
            threading.Thread(target=server.serve_forever, daemon=True).start()
        line = json.dumps(info)
        if settings.get("info_file"):
            tmp = settings["info_file"] + ".tmp"
            with open(tmp, "w", encoding="utf-8") as f:
                f.write(line + "\n")
            os.replace(tmp, settings["info_file"])
        print(line, flush=True)
        if args.demo:
            print(f"\nexport HTTPS_PROXY=http://{bind}:{info['proxy']}\n"
                  f"export SSL_CERT_FILE={ca}\n"
                  f"control: http://{bind}:{info['http']}/__control\n"
                  "Stop with Ctrl-C.", file=sys.stderr, flush=True)

        stop = threading.Event()
        signal.signal(signal.SIGTERM, lambda *_: stop.set())
        signal.signal(signal.SIGINT, lambda *_: stop.set())
        if args.exit_on_stdin_eof:
            def watch():
                # The raw descriptor: a buffered reader still busy at exit aborts the interpreter.
                while os.read(0, 4096):
                    pass
                stop.set()
            threading.Thread(target=watch, daemon=True).start()
        while not stop.wait(0.1):
            pass
    finally:
        # The serving threads are daemons and end with the process; waiting for each to notice a
        # shutdown would only slow every test down.
        for server in servers:
            server.socket.close()
        if own_dir:
            shutil.rmtree(cert_dir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
