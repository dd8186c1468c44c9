#!/usr/bin/env python3
"""Local HTTPS test service for the online-services tests (standard library only).

  prepare DIR [FIXTURE_EXE]  make the test CA, the server certificates and, from the
                             fixture program, the signed installer fixtures (openssl,
                             osslsigncode); kept in DIR and made again when missing
  serve DIR LIFETIME_SECS    listen on localhost:443 (loopback only) until killed or
                             the lifetime ends

DIR/www holds what GET returns (a file FILE.meta.json beside FILE may set "status",
"headers", "body", "stall", "trickle": [PIECE, PAUSE_MS] to send the body slowly, or
"raw": TEXT to send TEXT (in UTF-8) as the whole reply, status line and headers
included, with "raw_file": true followed by the file's bytes (the first "raw_file_limit" of
them) and "raw_tail": TEXT, "trickle_headers": PAUSE_MS to send the whole reply, status line and headers included, one
byte at a time, with "pad_header": N adding a header of N bytes); DIR/log receives the
request log (requests.jsonl), the raw bodies of POST /capture/ and the checked uploads of
POST /v1/share. The files
DIR/www/_untrusted (serve an untrusted certificate), DIR/www/_share_hold with
DIR/www/_share_release (hold an upload), and DIR/www/_download_release (for
GET /held/N) steer single tests. GET /big/N sends N bytes.

The signed fixtures include time-stamped ones: while it signs them, prepare runs a small
RFC 3161 time-stamp service on a loopback port for osslsigncode -ts; the time it stamps is
the one its request path names (/YYYYMMDDHHMMSS, or /now; /YYYYMMDDHHMMSS/wrong stamps a
digest other than the one asked for). Under /authenticode/ it answers osslsigncode -t, with
the older Authenticode countersignature.
"""
import datetime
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
# Made again from scratch when this changes (kept certificates would lack what is new).
PKI_VERSION = "10"


def run(*args, cwd):
    subprocess.run(list(args), cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_cert(d, name, subject, issuer, ext, bits=2048, utf8=False):
    """Key (RSA of BITS) and certificate NAME: self-signed when ISSUER is None, else signed by ISSUER.
    With UTF8 the subject is UTF-8 text (names beyond ASCII)."""
    if os.path.exists(os.path.join(d, name + ".pem")):
        return
    extfile = os.path.join(d, name + ".ext")
    with open(extfile, "w") as f:
        f.write(ext)
    run("openssl", "req", "-new", "-newkey", "rsa:%d" % bits, "-nodes", "-keyout", name + ".key", "-subj", subject,
        *(["-utf8"] if utf8 else []), "-out", name + ".csr", cwd=d)
    if issuer is None:
        run("openssl", "x509", "-req", "-in", name + ".csr", "-signkey", name + ".key", "-days", "3650",
            "-extfile", name + ".ext", "-out", name + ".pem", cwd=d)
    else:
        run("openssl", "x509", "-req", "-in", name + ".csr", "-CA", issuer + ".pem", "-CAkey", issuer + ".key",
            "-CAcreateserial", "-days", "3650", "-extfile", name + ".ext", "-out", name + ".pem", cwd=d)


CA_CONFIG = """[ca]
default_ca = ca_default
[ca_default]
dir = .
database = index.txt
new_certs_dir = issued
serial = serial
default_md = sha256
policy = any_name
unique_subject = no
email_in_dn = no
[any_name]
commonName = supplied
"""


def make_dated_cert(d, name, subject, issuer, ext, start, end, bits=2048):
    """Like make_cert, valid from START to END (YYYYMMDDHHMMSSZ): through openssl ca, which can date back."""
    if os.path.exists(os.path.join(d, name + ".pem")):
        return
    with open(os.path.join(d, "ca.cnf"), "w") as f:
        f.write(CA_CONFIG)
    os.makedirs(os.path.join(d, "issued"), exist_ok=True)
    if not os.path.exists(os.path.join(d, "index.txt")):
        open(os.path.join(d, "index.txt"), "w").close()
        with open(os.path.join(d, "serial"), "w") as f:
            f.write("1000\n")
    with open(os.path.join(d, name + ".ext"), "w") as f:
        f.write(ext)
    run("openssl", "req", "-new", "-newkey", "rsa:%d" % bits, "-nodes", "-keyout", name + ".key", "-subj", subject,
        "-out", name + ".csr", cwd=d)
    signer = ["-selfsign", "-keyfile", name + ".key"] if issuer is None else \
        ["-cert", issuer + ".pem", "-keyfile", issuer + ".key"]
    run("openssl", "ca", "-batch", "-notext", "-config", "ca.cnf", *signer, "-in", name + ".csr",
        "-startdate", start, "-enddate", end, "-extfile", name + ".ext", "-out", name + ".pem", cwd=d)


# ---- a minimal RFC 3161 time-stamp service (DER by hand, the signature by openssl cms)

def der(tag, content):
    n = len(content)
    if n < 0x80:
        head = bytes([n])
    else:
        raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
        head = bytes([0x80 | len(raw)]) + raw
    return bytes([tag]) + head + content


def der_items(data):
    """The top-level TLVs of DATA as (tag, whole encoding, content)."""
    out = []
    pos = 0
    while pos < len(data):
        tag = data[pos]
        n = data[pos + 1]
        at = pos + 2
        if n & 0x80:
            k = n & 0x7F
            n = int.from_bytes(data[at:at + k], "big")
            at += k
        out.append((tag, data[pos:at + n], data[at:at + n]))
        pos = at + n
    return out


def der_first(data):
    """The whole encoding of the first TLV of DATA (what follows it, such as padding, is left)."""
    n = data[1]
    at = 2
    if n & 0x80:
        k = n & 0x7F
        n = int.from_bytes(data[2:2 + k], "big")
        at += k
    return data[:at + n]


def der_int(v):
    raw = v.to_bytes(max(1, (v.bit_length() + 8) // 8), "big")
    return der(0x02, raw)


def time_stamp_reply(pki, request, when, wrong_imprint=False, tsa="tsa"):
    """A granted TimeStampResp for the DER TimeStampReq REQUEST, stamped at WHEN (datetime, UTC) by
    the authority TSA; with WRONG_IMPRINT, over a digest one bit off the one asked for."""
    (tag, _, body), = der_items(request)
    fields = der_items(body)
    imprint = next(whole for t, whole, _ in fields if t == 0x30)
    if wrong_imprint:
        imprint = imprint[:-1] + bytes([imprint[-1] ^ 1])
    numbers = [whole for t, whole, _ in fields[1:] if t == 0x02]  # after the version: the nonce
    nonce = numbers[0] if numbers else b""
    serial = int(time.time() * 1000)
    info = der(0x30, der_int(1) + der(0x06, bytes([0x2A, 0x03, 0x04, 0x01])) + imprint + der_int(serial) +
               der(0x18, when.strftime("%Y%m%d%H%M%SZ").encode()) + nonce)
    work = os.path.join(pki, "tsa-%d" % serial)
    os.makedirs(work)
    try:
        with open(os.path.join(work, "info.der"), "wb") as f:
            f.write(info)
        # An authority under an intermediate carries that intermediate in its token.
        issuers = os.path.join(pki, tsa + ".issuers.pem")
        extra = ["-certfile", issuers] if os.path.exists(issuers) else []
        run("openssl", "cms", "-sign", "-binary", "-nodetach", "-outform", "DER", "-in", "info.der",
            "-econtent_type", "1.2.840.113549.1.9.16.1.4", "-md", "sha256", "-cades", "-nosmimecap",
            "-signer", os.path.join(pki, tsa + ".pem"), "-inkey", os.path.join(pki, tsa + ".key"), *extra,
            "-out", "token.der", cwd=work)
        token = open(os.path.join(work, "token.der"), "rb").read()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return der(0x30, der(0x30, der_int(0)) + token)


def der_oid(dotted):
    parts = [int(x) for x in dotted.split(".")]
    out = bytes([parts[0] * 40 + parts[1]])
    for v in parts[2:]:
        chunk = [v & 0x7F]
        v >>= 7
        while v:
            chunk.append(0x80 | (v & 0x7F))
            v >>= 7
        out += bytes(reversed(chunk))
    return der(0x06, out)


def authenticode_stamp_reply(pki, request, when, tsa="tsa"):
    """The base64 answer to an Authenticode time-stamp request (base64 DER, as osslsigncode -t sends
    it): a PKCS #7 signed message whose signer, the authority TSA, signed the request's signature
    value with a signing time of WHEN (datetime, UTC)."""
    import base64
    (_, _, body), = der_items(base64.b64decode(request))
    (_, _, content) = der_items(body)[-1]           # ContentInfo: data, [0] { OCTET STRING }
    (_, _, explicit) = der_items(content)[1]
    (_, _, signed_value) = der_items(explicit)[0]
    data_oid = der_oid("1.2.840.113549.1.7.1")
    sha256 = der(0x30, der_oid("2.16.840.1.101.3.4.2.1") + der(0x05, b""))
    attributes = sorted([
        der(0x30, der_oid("1.2.840.113549.1.9.3") + der(0x31, data_oid)),
        der(0x30, der_oid("1.2.840.113549.1.9.5") + der(0x31, der(0x17, when.strftime("%y%m%d%H%M%SZ").encode()))),
        der(0x30, der_oid("1.2.840.113549.1.9.4") + der(0x31, der(0x04, hashlib.sha256(signed_value).digest()))),
    ])
    signed_attributes = der(0x31, b"".join(attributes))
    work = os.path.join(pki, "authenticode-%d" % int(time.time() * 1000))
    os.makedirs(work)
    try:
        with open(os.path.join(work, "attributes.der"), "wb") as f:
            f.write(signed_attributes)
        run("openssl", "dgst", "-sha256", "-sign", os.path.join(pki, tsa + ".key"), "-out", "signature.bin",
            "attributes.der", cwd=work)
        signature = open(os.path.join(work, "signature.bin"), "rb").read()
        run("openssl", "x509", "-in", os.path.join(pki, tsa + ".pem"), "-outform", "DER", "-out", "tsa.der", cwd=work)
        cert = open(os.path.join(work, "tsa.der"), "rb").read()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    (_, _, cert_body), = der_items(cert)
    (_, _, tbs), = der_items(cert_body)[:1]
    tbs_fields = der_items(tbs)
    serial, issuer = tbs_fields[1][1], tbs_fields[3][1]    # after the [0] version: serial, algorithm, issuer
    signer = der(0x30, der_int(1) + der(0x30, issuer + serial) + sha256 + der(0xA0, b"".join(attributes)) +
                 der(0x30, der_oid("1.2.840.113549.1.1.1") + der(0x05, b"")) + der(0x04, signature))
    signed_data = der(0x30, der_int(1) + der(0x31, sha256) +
                      der(0x30, data_oid + der(0xA0, der(0x04, signed_value))) +
                      der(0xA0, cert) + der(0x31, signer))
    message = der(0x30, der_oid("1.2.840.113549.1.7.2") + der(0xA0, signed_data))
    return base64.b64encode(message)


def start_time_stamp_service(pki):
    """Serves time stamps on a loopback port until the returned server is shut down."""
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, fmt, *args):
            pass

        def do_POST(self):
            request = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            path = self.path.strip("/")
            authenticode = path.startswith("authenticode/")
            path = path.removeprefix("authenticode/")
            tsa = "tsa"
            if path.startswith("as-"):  # another authority than the usual one
                tsa, _, path = path.removeprefix("as-").partition("/")
            name, _, wrong = path.partition("/")
            when = datetime.datetime.now(datetime.timezone.utc) if name == "now" else \
                datetime.datetime.strptime(name, "%Y%m%d%H%M%S")
            if authenticode:
                body = authenticode_stamp_reply(pki, request, when, tsa)
            else:
                body = time_stamp_reply(pki, request, when, wrong == "wrong", tsa)
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream" if authenticode else "application/timestamp-reply")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


# ---- signatures changed after signing: unsigned attributes put in by hand

RFC3161_STAMP = "1.3.6.1.4.1.311.3.3.1"


def certificate_table(data):
    """(offset of the certificate table's directory entry, table address, table size) of a PE32+ file."""
    pe = int.from_bytes(data[0x3C:0x40], "little")
    entry = pe + 4 + 20 + 112 + 4 * 8
    return entry, int.from_bytes(data[entry:entry + 4], "little"), int.from_bytes(data[entry + 4:entry + 8], "little")


def with_signed_data(data, change):
    """DATA (a signed PE file) with the parts of its SignedData (version, digest algorithms, content,
    certificates, signer infos: whole DER encodings) replaced by CHANGE(parts); the certificate table
    is rebuilt around the new signature."""
    entry, at, _ = certificate_table(data)
    length = int.from_bytes(data[at:at + 4], "little")
    (_, _, content_info), = der_items(der_first(data[at + 8:at + length]))
    oid, explicit = [whole for _, whole, _ in der_items(content_info)]
    (_, _, signed_data), = der_items(der_items(explicit)[0][2])
    parts = change([whole for _, whole, _ in der_items(signed_data)])
    blob = der(0x30, oid + der(0xA0, der(0x30, b"".join(parts))))
    entry_bytes = (8 + len(blob)).to_bytes(4, "little") + (0x200).to_bytes(2, "little") + (2).to_bytes(2, "little") + blob
    entry_bytes += b"\0" * (-len(entry_bytes) % 8)
    out = bytearray(data[:at] + entry_bytes)
    out[entry + 4:entry + 8] = len(entry_bytes).to_bytes(4, "little")
    return bytes(out)


def with_first_signer(parts, change):
    """SignedData PARTS with the fields of the first signer info replaced by CHANGE(fields)."""
    (_, _, signer_infos) = der_items(parts[-1])[0]
    signers = [content for _, _, content in der_items(signer_infos)]
    fields = [whole for _, whole, _ in der_items(signers[0])]
    signers[0] = b"".join(change(fields))
    return parts[:-1] + [der(0x31, b"".join(der(0x30, s) for s in signers))]


def with_signer_fields(data, change):
    """DATA (a signed PE file) with the fields of its first signer info replaced by CHANGE(fields), a
    list of whole DER encodings; the certificate table is rebuilt around the new signature."""
    return with_signed_data(data, lambda parts: with_first_signer(parts, change))


def with_unsigned_attributes(data, attributes):
    return with_signer_fields(data, lambda fields: [f for f in fields if f[0] != 0xA1] +
                              [der(0xA1, b"".join(attributes))])


def attribute(oid, values):
    return der(0x30, der_oid(oid) + der(0x31, b"".join(values)))


def signature_value(data):
    """The signature value (the encrypted digest) of DATA's first signer."""
    found = []
    with_signer_fields(data, lambda fields: found.append(next(f for f in fields if f[0] == 0x04)) or fields)
    return der_items(found[0])[0][2]


def rfc3161_token(pki, signature, when, wrong=False, imprint="sha256"):
    """A time-stamp token over SIGNATURE by the usual authority, at WHEN (YYYYMMDDHHMMSS), its imprint made
    with IMPRINT ("sha256" or "sha1")."""
    oids = {"sha256": "2.16.840.1.101.3.4.2.1", "sha1": "1.3.14.3.2.26"}
    algorithm = der(0x30, der_oid(oids[imprint]) + der(0x05, b""))
    request = der(0x30, der_int(1) + der(0x30, algorithm + der(0x04, hashlib.new(imprint, signature).digest())))
    reply = time_stamp_reply(pki, request, datetime.datetime.strptime(when, "%Y%m%d%H%M%S"), wrong)
    (_, _, body), = der_items(reply)
    return der_items(body)[1][1]


def pe_headers(data):
    """(offset of the file header, offset of the optional header, offset of the section table, section count)."""
    pe = int.from_bytes(data[0x3C:0x40], "little")
    file_header = pe + 4
    count = int.from_bytes(data[file_header + 2:file_header + 4], "little")
    optional_size = int.from_bytes(data[file_header + 16:file_header + 18], "little")
    optional = file_header + 20
    return file_header, optional, optional + optional_size, count


def pe_with_machine_i386(data):
    out = bytearray(data)
    file_header, _, _, _ = pe_headers(data)
    out[file_header:file_header + 2] = (0x014C).to_bytes(2, "little")
    return bytes(out)


def pe_with_no_image_size(data):
    out = bytearray(data)
    _, optional, _, _ = pe_headers(data)
    out[optional + 56:optional + 60] = (0).to_bytes(4, "little")
    return bytes(out)


def pe_with_last_section_past_end(data):
    out = bytearray(data)
    _, _, sections, count = pe_headers(data)
    last = sections + 40 * (count - 1)
    out[last + 20:last + 24] = (len(data) + (1 << 20)).to_bytes(4, "little")
    return bytes(out)


def with_signer_digest(pki, data, key, digest):
    """DATA (a signed PE file) signed again by KEY with DIGEST ("sha384") as the signer's digest, while
    the content keeps the file's digest as it was: the two disagree."""
    digest_oids = {"sha256": "2.16.840.1.101.3.4.2.1", "sha384": "2.16.840.1.101.3.4.2.2"}
    algorithm = der(0x30, der_oid(digest_oids[digest]) + der(0x05, b""))

    def resign(fields, content):
        attributes = [whole for _, whole, _ in der_items(der_items(fields[3])[0][2])]
        message_digest = der_oid("1.2.840.113549.1.9.4")
        # The digest signed is that of the content's value, without its own tag and length.
        found = [a for a in attributes if message_digest in a]
        assert found and hashlib.sha256(content).digest() in found[0], "the content digest is not where expected"
        attributes = sorted(attribute("1.2.840.113549.1.9.4", [der(0x04, hashlib.new(digest, content).digest())])
                            if message_digest in a else a for a in attributes)
        work = os.path.join(pki, "digest-%d" % int(time.time() * 1000))
        os.makedirs(work)
        try:
            with open(os.path.join(work, "attributes.der"), "wb") as f:
                f.write(der(0x31, b"".join(attributes)))
            run("openssl", "dgst", "-" + digest, "-sign", key, "-out", "signature.bin", "attributes.der", cwd=work)
            signature = open(os.path.join(work, "signature.bin"), "rb").read()
        finally:
            shutil.rmtree(work, ignore_errors=True)
        return fields[:2] + [algorithm, der(0xA0, b"".join(attributes)), fields[4], der(0x04, signature)] + fields[6:]

    def change(parts):
        (_, _, inner_info), = der_items(parts[2])
        (_, _, indirect_explicit) = der_items(inner_info)[1]
        (_, _, content), = der_items(indirect_explicit)
        sha256 = der(0x30, der_oid(digest_oids["sha256"]) + der(0x05, b""))
        parts = [parts[0], der(0x31, b"".join(sorted([sha256, algorithm])))] + parts[2:]
        return with_first_signer(parts, lambda fields: resign(fields, content))

    return with_signed_data(data, change)


def make_spliced_fixtures(pki, www):
    setup = open(os.path.join(www, "setup.exe"), "rb").read()
    expired = open(os.path.join(www, "expired.exe"), "rb").read()
    signature = signature_value(expired)
    good = rfc3161_token(pki, signature, "20200601120000")
    late = rfc3161_token(pki, signature, "20220601120000")
    wrong = rfc3161_token(pki, signature, "20200601120000", wrong=True)
    sha1_imprint = rfc3161_token(pki, signature, "20200601120000", imprint="sha1")
    fixtures = {
        "expired-stamped-sha1-imprint.exe": with_unsigned_attributes(expired, [attribute(RFC3161_STAMP,
                                                                                         [sha1_imprint])]),
        "digests-disagree.exe": with_signer_digest(pki, setup, os.path.join(pki, "signer.key"), "sha384"),
        # 64 KiB under an attribute no signing tool writes.
        "unsigned-attribute.exe": with_unsigned_attributes(setup, [attribute("1.3.6.1.4.1.55555.1.1",
                                                                             [der(0x04, b"\xAA" * 65536)])]),
        # Two stamps of the expired signer's signature: as two attributes, and as two values of one.
        "stamps-good-late.exe": with_unsigned_attributes(expired, [attribute(RFC3161_STAMP, [good]),
                                                                   attribute(RFC3161_STAMP, [late])]),
        "stamps-late-good.exe": with_unsigned_attributes(expired, [attribute(RFC3161_STAMP, [late]),
                                                                   attribute(RFC3161_STAMP, [good])]),
        "stamps-late-wrong.exe": with_unsigned_attributes(expired, [attribute(RFC3161_STAMP, [late]),
                                                                    attribute(RFC3161_STAMP, [wrong])]),
        "stamp-values-good-wrong.exe": with_unsigned_attributes(expired, [attribute(RFC3161_STAMP, [good, wrong])]),
        "stamp-values-wrong-good.exe": with_unsigned_attributes(expired, [attribute(RFC3161_STAMP, [wrong, good])]),
        "stamp-values-wrong-late.exe": with_unsigned_attributes(expired, [attribute(RFC3161_STAMP, [wrong, late])]),
    }
    for name, data in fixtures.items():
        with open(os.path.join(www, name), "wb") as f:
            f.write(data)


def sha256_line(path):
    with open(path, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    return digest + "  " + os.path.basename(path) + "\n"


def prepare(d, fixture):
    pki = os.path.join(d, "pki")
    www = os.path.join(d, "www")
    version = os.path.join(pki, "version")
    if not os.path.exists(version) or open(version).read() != PKI_VERSION:
        shutil.rmtree(pki, ignore_errors=True)
        if os.path.exists(os.path.join(www, "fixtures.stamp")):
            os.remove(os.path.join(www, "fixtures.stamp"))
    os.makedirs(pki, exist_ok=True)
    os.makedirs(www, exist_ok=True)
    ca_ext = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash\n"
    # Valid long before the time stamps of the expired signer's fixtures, so a chain checked then holds.
    make_dated_cert(pki, "ca", "/CN=Quillcast Test Root", None, ca_ext, "20190101000000Z", "20450101000000Z")
    server_ext = ("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
                  "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost\n")
    make_cert(pki, "server", "/CN=localhost", "ca", server_ext)
    make_cert(pki, "untrusted", "/CN=localhost", None, server_ext)
    sign_ext = "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n"
    make_cert(pki, "signer", "/CN=Quillcast", "ca", sign_ext)
    make_cert(pki, "wrongname", "/CN=quillcast", "ca", sign_ext)
    make_cert(pki, "selfsigned", "/CN=Quillcast", None, sign_ext)
    # The right name and a trusted root, but allowed only to authenticate a server.
    serveronly_ext = "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n"
    make_cert(pki, "serveronly", "/CN=Quillcast", "ca", serveronly_ext)
    # A code-signing certificate that expired in 2021, and the time-stamp authority.
    make_dated_cert(pki, "expired", "/CN=Quillcast", "ca", sign_ext, "20200101000000Z", "20210101000000Z")
    tsa_ext = ("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
               "extendedKeyUsage=critical,timeStamping\n")
    make_dated_cert(pki, "tsa", "/CN=Quillcast Test Time Stamps", "ca", tsa_ext, "20190101000000Z", "20450101000000Z")
    # Authorities under the same root that may not stamp time: no extended key usage at all, or a
    # critical one that allows more than stamping; and one that may, its usages not critical.
    for name, usage in (("tsa-noeku", ""), ("tsa-critical-mixed", "extendedKeyUsage=critical,timeStamping,codeSigning\n"),
                        ("tsa-mixed", "extendedKeyUsage=timeStamping,codeSigning\n")):
        ext = "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n" + usage
        make_dated_cert(pki, name, "/CN=Quillcast Test " + name, "ca", ext, "20190101000000Z", "20450101000000Z")
    # More that may not stamp time: one also allowed any usage, one whose key may only encipher
    # keys, and a certificate authority.
    for name, ext in (("tsa-any", "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                                  "extendedKeyUsage=timeStamping,anyExtendedKeyUsage\n"),
                      ("tsa-keyenc", "basicConstraints=CA:FALSE\nkeyUsage=critical,keyEncipherment\n"
                                     "extendedKeyUsage=critical,timeStamping\n"),
                      ("tsa-ca", "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,digitalSignature,keyCertSign\n"
                                 "extendedKeyUsage=timeStamping\n")):
        make_dated_cert(pki, name, "/CN=Quillcast Test " + name, "ca", ext, "20190101000000Z", "20450101000000Z")
    # A Quillcast code-signing certificate that expired in 2021 and may stamp time as well.
    make_dated_cert(pki, "selfstamp", "/CN=Quillcast", "ca",
                    "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                    "extendedKeyUsage=codeSigning,timeStamping\n", "20200101000000Z", "20210101000000Z")
    # Intermediate authorities: one limited to server authentication, one to code signing, each
    # with a code-signing Quillcast under it.
    for mid, usage in (("mid-serveronly", "serverAuth"), ("mid-codesigning", "codeSigning")):
        mid_ext = ("basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
                   "subjectKeyIdentifier=hash\nextendedKeyUsage=" + usage + "\n")
        make_cert(pki, mid, "/CN=Quillcast Test " + mid, "ca", mid_ext)
        make_cert(pki, "signer-" + mid, "/CN=Quillcast", mid, sign_ext)
    # A code-signing certificate valid only from 2040 to 2045.
    make_dated_cert(pki, "future", "/CN=Quillcast", "ca", sign_ext, "20400101000000Z", "20450101000000Z")
    # Keys a forger could break: Quillcast signers of RSA 512 and 1024 bits, an intermediate of
    # 1024 bits over a sound signer, and an authority of 512 bits that stamps time and nothing else.
    make_cert(pki, "weak512", "/CN=Quillcast", "ca", sign_ext, bits=512)
    make_cert(pki, "weak1024", "/CN=Quillcast", "ca", sign_ext, bits=1024)
    make_cert(pki, "mid-weak", "/CN=Quillcast Test mid-weak", "ca",
              "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
              "subjectKeyIdentifier=hash\nextendedKeyUsage=codeSigning\n", bits=1024)
    make_cert(pki, "signer-mid-weak", "/CN=Quillcast", "mid-weak", sign_ext)
    make_dated_cert(pki, "tsa-weak", "/CN=Quillcast Test tsa-weak", "ca", tsa_ext, "20190101000000Z",
                    "20450101000000Z", bits=512)
    # A sound authority under an intermediate of 1024 bits.
    make_dated_cert(pki, "mid-weak-tsa", "/CN=Quillcast Test mid-weak-tsa", "ca",
                    "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
                    "subjectKeyIdentifier=hash\n", "20190101000000Z", "20450101000000Z", bits=1024)
    make_dated_cert(pki, "tsa-under-weak-mid", "/CN=Quillcast Test tsa-under-weak-mid", "mid-weak-tsa", tsa_ext,
                    "20190101000000Z", "20450101000000Z")
    shutil.copyfile(os.path.join(pki, "mid-weak-tsa.pem"), os.path.join(pki, "tsa-under-weak-mid.issuers.pem"))
    # An authority that had expired before the time it stamps (2020-06-01).
    make_dated_cert(pki, "tsa-expired", "/CN=Quillcast Test tsa-expired", "ca", tsa_ext, "20190101000000Z",
                    "20200101000000Z")
    # An authority made to stamp time that no trusted root vouches for.
    make_dated_cert(pki, "tsa-selfsigned", "/CN=Quillcast Test tsa-selfsigned", None, tsa_ext, "20190101000000Z",
                    "20450101000000Z")
    # Signers named Quillcast by their organisation alone, and by the first of two common names.
    make_cert(pki, "noname", "/O=Quillcast", "ca", sign_ext)
    make_cert(pki, "twonames", "/CN=Quillcast/CN=Someone Else", "ca", sign_ext)
    # Quillcast signers that could issue certificates of their own: a certificate authority that may
    # sign certificates (what a forger would ask for), one marked as an authority alone, and an end
    # certificate whose key may sign certificates.
    for name, ext in (("signer-ca", "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,digitalSignature,keyCertSign\n"
                                    "extendedKeyUsage=codeSigning\n"),
                      ("signer-ca-only", "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,digitalSignature\n"
                                         "extendedKeyUsage=codeSigning\n"),
                      ("signer-certsign", "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyCertSign\n"
                                          "extendedKeyUsage=codeSigning\n")):
        make_cert(pki, name, "/CN=Quillcast", "ca", ext)
    # Quillcast signers marked as an authority only by the old basic-constraints extension
    # (2.5.29.10, subject type CA), without key usages: not critical, critical, and beside a
    # current one that says CA:FALSE.
    old_ca = "2.5.29.10=%sDER:30:04:03:02:07:80\n"
    for name, ext in (("signer-oldca", old_ca % ""), ("signer-oldca-critical", old_ca % "critical,"),
                      ("signer-oldca-newfalse", old_ca % "" + "basicConstraints=CA:FALSE\n")):
        make_cert(pki, name, "/CN=Quillcast", "ca", ext + "extendedKeyUsage=codeSigning\n")
    # An authority named Quillcast that may sign code, under the root, and an end certificate
    # named Quillcast that it issued.
    make_cert(pki, "mid-namesake", "/CN=Quillcast", "ca",
              "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,digitalSignature,keyCertSign,cRLSign\n"
              "subjectKeyIdentifier=hash\nextendedKeyUsage=codeSigning\n")
    make_cert(pki, "signer-mid-namesake", "/CN=Quillcast", "mid-namesake",
              sign_ext + "authorityKeyIdentifier=keyid\n")
    # Two levels up: an authority of another name between that one and a Quillcast signer.
    make_cert(pki, "mid-under-namesake", "/CN=Quillcast Test mid-under-namesake", "mid-namesake",
              "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
              "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n")
    make_cert(pki, "signer-under-namesake", "/CN=Quillcast", "mid-under-namesake",
              sign_ext + "authorityKeyIdentifier=keyid\n")
    with open(os.path.join(pki, "namesake-two-up.pem"), "w") as f:
        f.write(open(os.path.join(pki, "mid-under-namesake.pem")).read())
        f.write(open(os.path.join(pki, "mid-namesake.pem")).read())
    # Names that look like Quillcast: a trailing blank, a zero-width space, a Cyrillic a.
    for name, subject in (("name-blank", "/CN=Quillcast "), ("name-zwsp", "/CN=Quillcast\u200b"),
                          ("name-cyrillic", "/CN=Quill\u0441ast")):
        make_cert(pki, name, subject, "ca", sign_ext, utf8=True)
    run("openssl", "x509", "-in", "ca.pem", "-outform", "DER", "-out", "ca.der", cwd=pki)
    with open(version, "w") as f:
        f.write(PKI_VERSION)
    if not fixture:
        return
    stamp = os.path.join(www, "fixtures.stamp")
    if os.path.exists(stamp) and os.path.getmtime(stamp) >= os.path.getmtime(fixture):
        return
    shutil.copyfile(fixture, os.path.join(www, "unsigned.exe"))
    stamps = start_time_stamp_service(pki)
    tsa_url = "http://127.0.0.1:%d/" % stamps.server_address[1]
    try:
        # (file, certificate, chain to the root (True, or the intermediate between), time stamp: none,
        # "now" or a time while it was valid or after)
        for out, cert, chain, when in (("setup.exe", "signer", True, None),
                                       ("mid-serveronly.exe", "signer-mid-serveronly", "mid-serveronly", None),
                                       ("mid-codesigning.exe", "signer-mid-codesigning", "mid-codesigning", None),
                                       ("future-stamped.exe", "future", True, "20410601120000"),
                                       ("wrongname.exe", "wrongname", True, None),
                                       ("selfsigned.exe", "selfsigned", False, None),
                                       ("serveronly.exe", "serveronly", True, None),
                                       ("setup-stamped.exe", "signer", True, "now"),
                                       ("expired.exe", "expired", True, None),
                                       ("expired-stamped.exe", "expired", True, "20200601120000"),
                                       ("expired-stamped-late.exe", "expired", True, "20220601120000"),
                                       ("expired-stamped-other.exe", "expired", True, "20200601120000/wrong"),
                                       ("expired-countersigned.exe", "expired", True, "authenticode/20200601120000"),
                                       ("expired-countersigned-late.exe", "expired", True,
                                        "authenticode/20220601120000"),
                                       ("expired-stamped-noeku.exe", "expired", True, "as-tsa-noeku/20200601120000"),
                                       ("expired-stamped-critical-mixed.exe", "expired", True,
                                        "as-tsa-critical-mixed/20200601120000"),
                                       ("expired-stamped-mixed.exe", "expired", True, "as-tsa-mixed/20200601120000"),
                                       ("expired-countersigned-noeku.exe", "expired", True,
                                        "authenticode/as-tsa-noeku/20200601120000"),
                                       ("expired-stamped-any.exe", "expired", True, "as-tsa-any/20200601120000"),
                                       ("expired-stamped-keyenc.exe", "expired", True,
                                        "as-tsa-keyenc/20200601120000"),
                                       ("expired-stamped-ca.exe", "expired", True, "as-tsa-ca/20200601120000"),
                                       ("selfstamped.exe", "selfstamp", True, "as-selfstamp/20200601120000"),
                                       ("selfcountersigned.exe", "selfstamp", True,
                                        "authenticode/as-selfstamp/20200601120000"),
                                       ("md5.exe", "signer", True, None),
                                       ("sha1.exe", "signer", True, None),
                                       ("weak512.exe", "weak512", True, None),
                                       ("weak1024.exe", "weak1024", True, None),
                                       ("mid-weak.exe", "signer-mid-weak", "mid-weak", None),
                                       ("expired-stamped-weak.exe", "expired", True, "as-tsa-weak/20200601120000"),
                                       ("expired-countersigned-weak.exe", "expired", True,
                                        "authenticode/as-tsa-weak/20200601120000"),
                                       ("expired-stamped-weak-mid.exe", "expired", True,
                                        "as-tsa-under-weak-mid/20200601120000"),
                                       ("expired-stamped-expiredtsa.exe", "expired", True,
                                        "as-tsa-expired/20200601120000"),
                                       ("expired-stamped-untrusted.exe", "expired", True,
                                        "as-tsa-selfsigned/20200601120000"),
                                       ("noname.exe", "noname", True, None),
                                       ("signer-ca.exe", "signer-ca", True, None),
                                       ("signer-ca-only.exe", "signer-ca-only", True, None),
                                       ("signer-certsign.exe", "signer-certsign", True, None),
                                       ("name-blank.exe", "name-blank", True, None),
                                       ("name-zwsp.exe", "name-zwsp", True, None),
                                       ("name-cyrillic.exe", "name-cyrillic", True, None),
                                       ("twonames.exe", "twonames", True, None),
                                       ("signer-oldca.exe", "signer-oldca", True, None),
                                       ("signer-oldca-critical.exe", "signer-oldca-critical", True, None),
                                       ("signer-oldca-newfalse.exe", "signer-oldca-newfalse", True, None),
                                       ("namesake-ca.exe", "signer-mid-namesake", "mid-namesake", None),
                                       ("namesake-two-up.exe", "signer-under-namesake", "namesake-two-up", None)):
            certs = os.path.join(pki, cert + ".chain.pem")
            with open(certs, "w") as f:
                f.write(open(os.path.join(pki, cert + ".pem")).read())
                if isinstance(chain, str):
                    f.write(open(os.path.join(pki, chain + ".pem")).read())
                if chain:
                    f.write(open(os.path.join(pki, "ca.pem")).read())
            target = os.path.join(www, out)
            if os.path.exists(target):
                os.remove(target)
            stamp_args = [("-t" if when.startswith("authenticode/") else "-ts"), tsa_url + when] if when else []
            digest = ["-h", out.removesuffix(".exe")] if out in ("md5.exe", "sha1.exe") else []
            run("osslsigncode", "sign", "-certs", certs, "-key", os.path.join(pki, cert + ".key"), "-n",
                "Quillcast Setup", *digest, *stamp_args, "-in", fixture, "-out", target, cwd=pki)
        # A valid signature carrying a second one nested in it, by a certificate that may not sign
        # Quillcast (self-signed, or for servers only); and one carrying an unauthenticated blob.
        for out, cert in (("nested-selfsigned.exe", "selfsigned"), ("nested-serveronly.exe", "serveronly")):
            target = os.path.join(www, out)
            if os.path.exists(target):
                os.remove(target)
            run("osslsigncode", "sign", "-nest", "-certs", os.path.join(pki, cert + ".chain.pem"), "-key",
                os.path.join(pki, cert + ".key"), "-n", "Quillcast Setup", "-in", os.path.join(www, "setup.exe"),
                "-out", target, cwd=pki)
        target = os.path.join(www, "unauthenticated-blob.exe")
        if os.path.exists(target):
            os.remove(target)
        run("osslsigncode", "add", "-addUnauthenticatedBlob", "-in", os.path.join(www, "setup.exe"), "-out", target,
            cwd=pki)
        # Program files damaged before signing: none of them can start.
        for out, damage in (("pe-machine.exe", pe_with_machine_i386), ("pe-sizeofimage.exe", pe_with_no_image_size),
                            ("pe-section-past-end.exe", pe_with_last_section_past_end)):
            damaged = os.path.join(pki, "damaged-" + out)
            with open(damaged, "wb") as f:
                f.write(damage(open(fixture, "rb").read()))
            target = os.path.join(www, out)
            if os.path.exists(target):
                os.remove(target)
            run("osslsigncode", "sign", "-certs", os.path.join(pki, "signer.chain.pem"), "-key",
                os.path.join(pki, "signer.key"), "-n", "Quillcast Setup", "-in", damaged, "-out", target, cwd=pki)
    finally:
        stamps.shutdown()
    make_spliced_fixtures(pki, www)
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
            if meta and "trickle" in meta:
                self.trickle(status, body, meta["trickle"][0], meta["trickle"][1] / 1000.0)
                return
            if meta and "raw" in meta:
                data = meta["raw"].encode("utf-8")
                if meta.get("raw_file"):  # then the served file's own bytes, perhaps cut, and more text
                    data += default_body[:meta.get("raw_file_limit", len(default_body))]
                    data += meta.get("raw_tail", "").encode("utf-8")
                self.raw(data)
                return
            if meta and "trickle_headers" in meta:
                self.trickle_headers(status, body, meta.get("headers") or {}, meta.get("pad_header", 0),
                                     meta["trickle_headers"] / 1000.0)
                return
            self.reply(status, body, meta.get("headers") if meta else None)

        def raw(self, data):
            """DATA as the whole reply, status line and headers included, then the connection
            closes: for replies whose framing lies."""
            self.close_connection = True
            try:
                self.wfile.write(data)
                self.wfile.flush()
            except OSError:
                pass  # the client gave up

        def trickle(self, status, body, piece, pause):
            """Headers at once, then the body PIECE bytes at a time with PAUSE seconds between."""
            self.send_response(status)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            try:
                self.wfile.flush()
                for at in range(0, len(body), piece):
                    time.sleep(pause)
                    self.wfile.write(body[at:at + piece])
                    self.wfile.flush()
            except OSError:
                pass  # the client gave up

        def trickle_headers(self, status, body, headers, pad, pause):
            """The whole reply one byte at a time, PAUSE seconds apart (for STALL_SECS at most)."""
            lines = ["HTTP/1.1 %d Slow" % status]
            lines += ["%s: %s" % (k, v) for k, v in headers.items()]
            if pad:
                lines.append("X-Pad: " + "p" * pad)
            lines += ["Content-Length: %d" % len(body), "Connection: close", "", ""]
            raw = "\r\n".join(lines).encode() + body
            self.close_connection = True
            end = time.monotonic() + STALL_SECS
            try:
                for at in range(len(raw)):
                    if time.monotonic() > end:
                        break
                    self.wfile.write(raw[at:at + 1])
                    self.wfile.flush()
                    time.sleep(pause)
            except OSError:
                pass  # the client gave up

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
