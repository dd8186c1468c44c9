#!/usr/bin/env python3
"""Local HTTPS test service for the online-services tests (standard library only).

  prepare DIR [FIXTURE_EXE]  make the test CA, the server certificates and, from the
                             fixture program, the signed installer fixtures (openssl,
                             osslsigncode); kept in DIR and made again when missing
  serve DIR LIFETIME_SECS    listen on localhost:443 (loopback only) until killed or
                             the lifetime ends

DIR/www holds what GET returns (a file FILE.meta.json beside FILE may set "status",
"headers", "body" or "stall"); DIR/log receives the request log (requests.jsonl), the
raw bodies of POST /capture/ and the checked uploads of POST /v1/share. The files
DIR/www/_untrusted (serve an untrusted certificate), DIR/www/_share_hold with
DIR/www/_share_release (hold an upload), and DIR/www/_download_release (for
GET /held/N) steer single tests. GET /big/N sends N bytes.
"""
import hashlib
import http.server
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import threading
import time

STALL_SECS = 60


def run(*args, cwd):
    subprocess.run(list(args), cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_cert(d, name, subject, issuer, ext):
    """Key and certificate NAME: self-signed when ISSUER is None, else signed by ISSUER."""
    if os.path.exists(os.path.join(d, name + ".pem")):
        return
    extfile = os.path.join(d, name + ".ext")
    with open(extfile, "w") as f:
        f.write(ext)
    run("openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-subj", subject,
        "-out", name + ".csr", cwd=d)
    if issuer is None:
        run("openssl", "x509", "-req", "-in", name + ".csr", "-signkey", name + ".key", "-days", "3650",
            "-extfile", name + ".ext", "-out", name + ".pem", cwd=d)
    else:
        run("openssl", "x509", "-req", "-in", name + ".csr", "-CA", issuer + ".pem", "-CAkey", issuer + ".key",
            "-CAcreateserial", "-days", "3650", "-extfile", name + ".ext", "-out", name + ".pem", cwd=d)


def sha256_line(path):
    with open(path, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    return digest + "  " + os.path.basename(path) + "\n"


def prepare(d, fixture):
    pki = os.path.join(d, "pki")
    www = os.path.join(d, "www")
    os.makedirs(pki, exist_ok=True)
    os.makedirs(www, exist_ok=True)
    ca_ext = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash\n"
    make_cert(pki, "ca", "/CN=Quillcast Test Root", None, ca_ext)
    server_ext = ("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
                  "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost\n")
    make_cert(pki, "server", "/CN=localhost", "ca", server_ext)
    make_cert(pki, "untrusted", "/CN=localhost", None, server_ext)
    sign_ext = "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n"
    make_cert(pki, "signer", "/CN=Quillcast", "ca", sign_ext)
    make_cert(pki, "wrongname", "/CN=quillcast", "ca", sign_ext)
    make_cert(pki, "selfsigned", "/CN=Quillcast", None, sign_ext)
    run("openssl", "x509", "-in", "ca.pem", "-outform", "DER", "-out", "ca.der", cwd=pki)
    if not fixture:
        return
    stamp = os.path.join(www, "fixtures.stamp")
    if os.path.exists(stamp) and os.path.getmtime(stamp) >= os.path.getmtime(fixture):
        return
    shutil.copyfile(fixture, os.path.join(www, "unsigned.exe"))
    for out, cert, chain in (("setup.exe", "signer", True), ("wrongname.exe", "wrongname", True),
                             ("selfsigned.exe", "selfsigned", False)):
        certs = os.path.join(pki, cert + ".chain.pem")
        with open(certs, "w") as f:
            f.write(open(os.path.join(pki, cert + ".pem")).read())
            if chain:
                f.write(open(os.path.join(pki, "ca.pem")).read())
        target = os.path.join(www, out)
        if os.path.exists(target):
            os.remove(target)
        run("osslsigncode", "sign", "-certs", certs, "-key", os.path.join(pki, cert + ".key"), "-n", "Quillcast Setup",
            "-in", fixture, "-out", target, cwd=pki)
    # A signed file changed after signing: one byte inside the program's code.
    data = bytearray(open(os.path.join(www, "setup.exe"), "rb").read())
    data[0x400] ^= 0xFF
    open(os.path.join(www, "tampered.exe"), "wb").write(data)
    for name in ("setup.exe", "unsigned.exe", "wrongname.exe", "selfsigned.exe", "tampered.exe"):
        with open(os.path.join(www, name + ".sha256"), "w") as f:
            f.write(sha256_line(os.path.join(www, name)))
    open(stamp, "w").close()


class State:
    def __init__(self, d):
        self.dir = d
        self.www = os.path.join(d, "www")
        self.log = os.path.join(d, "log")
        self.lock = threading.Lock()
        self.counter = 0

    def next_number(self):
        with self.lock:
            self.counter += 1
            return self.counter

    def record(self, entry):
        with self.lock:
            with open(os.path.join(self.log, "requests.jsonl"), "a") as f:
                f.write(json.dumps(entry) + "\n")


def wait_for_file(path, limit=30):
    deadline = time.time() + limit
    while not os.path.exists(path) and time.time() < deadline:
        time.sleep(0.02)


def parse_multipart(content_type, body):
    """The one-part upload the program sends, checked byte for byte; (fields, error)."""
    prefix = "multipart/form-data; boundary="
    if not content_type.startswith(prefix):
        return None, "content type is not multipart/form-data with a boundary"
    boundary = content_type[len(prefix):].encode()
    if not boundary or b'"' in boundary or b";" in boundary:
        return None, "bad boundary"
    opening = b"--" + boundary + b"\r\n"
    closing = b"\r\n--" + boundary + b"--\r\n"
    if not body.startswith(opening):
        return None, "body does not open with the boundary"
    if not body.endswith(closing):
        return None, "body does not end with the closing boundary"
    rest = body[len(opening):len(body) - len(closing)]
    head_end = rest.find(b"\r\n\r\n")
    if head_end < 0:
        return None, "part has no header end"
    head = rest[:head_end].split(b"\r\n")
    data = rest[head_end + 4:]
    if (b"\r\n--" + boundary) in data:
        return None, "more than one part"
    if len(head) != 2:
        return None, "part head must hold exactly two lines"
    disp, ctype = head[0].decode("ascii", "replace"), head[1].decode("ascii", "replace")
    disp_prefix = 'Content-Disposition: form-data; name="file"; filename="'
    if not disp.startswith(disp_prefix) or not disp.endswith('"'):
        return None, "bad Content-Disposition line: " + disp
    filename = disp[len(disp_prefix):-1]
    if not ctype.startswith("Content-Type: "):
        return None, "bad Content-Type line: " + ctype
    return {"filename": filename, "content_type": ctype[len("Content-Type: "):], "data": data}, None


def make_handler(state):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *args):
            pass

        def headers_dict(self):
            return {k.lower(): v for k, v in self.headers.items()}

        def reply(self, status, body=b"", headers=None):
            self.send_response(status)
            headers = dict(headers or {})
            for k, v in headers.items():
                self.send_header(k, v)
            if "Content-Length" not in headers:
                self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            if body:
                self.wfile.write(body)
            self.close_connection = True

        def meta(self, path):
            meta_path = path + ".meta.json"
            if os.path.exists(meta_path):
                with open(meta_path) as f:
                    return json.load(f)
            return None

        def canned(self, meta, default_status, default_body):
            if meta and meta.get("stall"):
                time.sleep(STALL_SECS)
                return
            status = meta.get("status", default_status) if meta else default_status
            body = default_body
            if meta and "body" in meta:
                body = meta["body"].encode()
            if meta and "body_repeat" in meta:
                body = meta["body_repeat"][0].encode() * meta["body_repeat"][1]
            self.reply(status, body, meta.get("headers") if meta else None)

        def do_GET(self):
            path = self.path
            state.record({"method": "GET", "path": path, "headers": self.headers_dict()})
            if path.startswith("/big/") and path[5:].isdigit():
                size = int(path[5:])
                self.send_response(200)
                self.send_header("Content-Length", str(size))
                self.send_header("Connection", "close")
                self.end_headers()
                piece = b"Q" * 65536
                while size > 0:
                    n = min(size, len(piece))
                    self.wfile.write(piece[:n])
                    size -= n
                self.close_connection = True
                return
            if path.startswith("/held/") and path[6:].isdigit():
                # The first piece, then nothing until the test lets the rest go.
                size = int(path[6:])
                self.send_response(200)
                self.send_header("Content-Length", str(size))
                self.send_header("Connection", "close")
                self.end_headers()
                first = min(size, 65536)
                self.wfile.write(b"H" * first)
                self.wfile.flush()
                open(os.path.join(state.log, "download-waiting"), "w").close()
                wait_for_file(os.path.join(state.www, "_download_release"))
                self.wfile.write(b"H" * (size - first))
                self.close_connection = True
                return
            local = os.path.join(state.www, path.lstrip("/").replace("?", "_"))
            meta = self.meta(local)
            if os.path.isfile(local):
                with open(local, "rb") as f:
                    self.canned(meta, 200, f.read())
            elif meta:
                self.canned(meta, 200, b"")
            else:
                self.reply(404, b"<html><body>not found</body></html>", {"Content-Type": "text/html"})

        def read_body(self):
            length = int(self.headers.get("Content-Length", "0"))
            chunks = []
            left = length
            while left > 0:
                chunk = self.rfile.read(min(left, 1 << 20))
                if not chunk:
                    break
                chunks.append(chunk)
                left -= len(chunk)
            return length, b"".join(chunks)

        def do_POST(self):
            n = state.next_number()
            headers = self.headers_dict()
            if self.path == "/v1/share" and os.path.exists(os.path.join(state.www, "_share_hold")):
                open(os.path.join(state.log, "share-waiting"), "w").close()
                wait_for_file(os.path.join(state.www, "_share_release"))
            declared, body = self.read_body()
            state.record({"method": "POST", "path": self.path, "headers": headers, "declared": declared,
                          "received": len(body), "n": n})
            if self.path == "/capture/":
                with open(os.path.join(state.log, "capture-%04d.bin" % n), "wb") as f:
                    f.write(body)
                self.canned(self.meta(os.path.join(state.www, "capture")), 200, b'{"status":1}')
            elif self.path == "/v1/share":
                fields, error = parse_multipart(headers.get("content-type", ""), body)
                entry = {"declared": declared, "received": len(body), "ok": error is None, "error": error}
                if fields:
                    entry.update({"filename": fields["filename"], "content_type": fields["content_type"],
                                  "size": len(fields["data"])})
                    with open(os.path.join(state.log, "share-%04d.bin" % n), "wb") as f:
                        f.write(fields["data"])
                if declared != len(body):
                    entry["ok"] = False
                    entry["error"] = "body shorter than its declared length"
                with open(os.path.join(state.log, "share-%04d.json" % n), "w") as f:
                    json.dump(entry, f)
                self.canned(self.meta(os.path.join(state.www, "v1", "share")), 200,
                            b'{"url":"https://localhost/s/Ab12Cd34"}')
            else:
                self.reply(404, b"")

    return Handler


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class Server6(Server):
    address_family = socket.AF_INET6


def serve(d, lifetime):
    state = State(d)
    os.makedirs(state.log, exist_ok=True)
    pki = os.path.join(d, "pki")
    trusted = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    trusted.load_cert_chain(os.path.join(pki, "server.pem"), os.path.join(pki, "server.key"))
    untrusted = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    untrusted.load_cert_chain(os.path.join(pki, "untrusted.pem"), os.path.join(pki, "untrusted.key"))

    def choose(sock, name, ctx):
        if os.path.exists(os.path.join(state.www, "_untrusted")):
            sock.context = untrusted

    trusted.sni_callback = choose
    servers = [Server(("127.0.0.1", 443), make_handler(state))]
    try:
        servers.append(Server6(("::1", 443), make_handler(state)))
    except OSError:
        pass  # no IPv6 loopback here
    for s in servers:
        s.socket = trusted.wrap_socket(s.socket, server_side=True, do_handshake_on_connect=True)
        threading.Thread(target=s.serve_forever, daemon=True).start()
    open(os.path.join(d, "ready"), "w").close()
    time.sleep(lifetime)
    os._exit(0)


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "prepare":
        prepare(sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else None)
    elif len(sys.argv) == 4 and sys.argv[1] == "serve":
        serve(sys.argv[2], float(sys.argv[3]))
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)


if __name__ == "__main__":
    main()
