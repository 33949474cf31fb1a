"""A scripted local image board for the integration tests.

Site: an HTTP/1.1 keep-alive server on 127.0.0.1 (plain or TLS) whose routes
map a request target (path and query, exactly as sent) to a sequence of
responses; the last one repeats. Every request is recorded and every accepted
TCP connection counted.

H2Served: an answer for a RawSite that speaks HTTP/2 over TLS for pictures alone, answering
each stream with the next of a list of scripted answers, and can end a body with a reset
stream.

ConnectProxy: a tiny proxy that answers CONNECT by tunnelling to one local
port whatever host was asked, and relays absolute-form plain HTTP requests to
another local port.

make_pki: a CA made at test time and a server certificate signed by it.

All servers run on daemon threads and stop by themselves after `lifetime`
seconds, so a hung case cannot keep the process alive.
"""

import gzip
import http.server
import os
import select
import socket
import socketserver
import ssl
import struct
import subprocess
import threading
import time
import urllib.parse

SERVER_NAMES = ["127.0.0.1", "localhost", "konachan.com", "danbooru.donmai.us"]


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_ca(directory, name):
    """Creates NAME.key and NAME.pem, a self-signed CA; returns the pem path."""
    _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", name + ".key", "-out", name + ".pem", "-days", "3",
             "-subj", "/CN=tagcrawl test " + name,
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=directory)
    return os.path.join(directory, name + ".pem")


def make_server_cert(directory, ca_name, name, sans=SERVER_NAMES):
    """Creates NAME.key and NAME.pem signed by CA_NAME; returns (cert, key)."""
    alt = ",".join(("IP:" if s[0].isdigit() else "DNS:") + s for s in sans)
    with open(os.path.join(directory, name + ".ext"), "w") as f:
        f.write("basicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\n"
                "subjectKeyIdentifier=hash\n"
                "authorityKeyIdentifier=keyid,issuer\n"
                "subjectAltName=" + alt + "\n")
    _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + sans[0],
             cwd=directory)
    _openssl("x509", "-req", "-in", name + ".csr", "-CA", ca_name + ".pem",
             "-CAkey", ca_name + ".key", "-CAcreateserial", "-days", "3",
             "-out", name + ".pem", "-extfile", name + ".ext", cwd=directory)
    return os.path.join(directory, name + ".pem"), os.path.join(directory, name + ".key")


class Pki:
    """The test CA, a server certificate it signed, and an unrelated CA."""

    def __init__(self, directory):
        self.ca = make_ca(directory, "ca")
        self.cert, self.key = make_server_cert(directory, "ca", "server")
        self.other_ca = make_ca(directory, "other-ca")
        # the CA again as a hashed directory, the form SSL_CERT_DIR takes
        self.ca_dir = os.path.join(directory, "ca-dir")
        os.mkdir(self.ca_dir)
        h = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", self.ca], check=True,
                           capture_output=True, text=True).stdout.strip()
        os.symlink(self.ca, os.path.join(self.ca_dir, h + ".0"))

        # a server certificate that the test CA did not sign
        self.other_cert, self.other_key = make_server_cert(directory, "other-ca", "other-server")

    def server_context(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.cert, self.key)
        return ctx

    def untrusted_context(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.other_cert, self.other_key)
        return ctx


def make_pki(directory):
    return Pki(directory)


class Response:
    """One scripted answer.

    gzip: compress the body when the request's Accept-Encoding allows gzip.
    cut: send only this many bytes of the body (the Content-Length still
         declares the whole body), then close the connection.
    stall: (n, seconds): send n bytes of the body, wait, then send the rest.
    delay: seconds to wait before answering.
    """

    def __init__(self, status=200, body=b"", headers=None, gzip=False, cut=None,
                 stall=None, delay=0.0):
        self.status = status
        self.body = body.encode() if isinstance(body, str) else body
        self.headers = list((headers or {}).items())
        self.gzip = gzip
        self.cut = cut
        self.stall = stall
        self.delay = delay


class Request:
    def __init__(self, when, method, target, headers, connection):
        self.when = when
        self.method = method
        self.target = target
        parts = urllib.parse.urlsplit(target)
        self.path = parts.path
        self.query = parts.query
        self.headers = headers          # lower-case name -> value
        self.connection = connection    # number of the TCP connection it came on
        self.gzipped = False            # whether the answer was gzip-encoded
        self.matched = True

    def __repr__(self):
        return "<%s %s conn=%d>" % (self.method, self.target, self.connection)


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 30  # an idle keep-alive connection is dropped after this

    def log_message(self, *args):
        pass

    def do_GET(self):
        site = self.server.site
        target = self.path
        if target.startswith(("http://", "https://")):  # absolute form, via a proxy
            parts = urllib.parse.urlsplit(target)
            target = parts.path + ("?" + parts.query if parts.query else "")
        req = Request(time.monotonic(), self.command, target,
                      {k.lower(): v for k, v in self.headers.items()},
                      self.connection_number)
        resp = site._next_response(req)
        if resp.delay:
            time.sleep(resp.delay)
        body = resp.body
        headers = list(resp.headers)
        accept = req.headers.get("accept-encoding", "")
        if resp.gzip and "gzip" in [a.split(";")[0].strip() for a in accept.split(",")]:
            body = gzip.compress(body)
            headers.append(("Content-Encoding", "gzip"))
            req.gzipped = True
        self.send_response(resp.status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            if resp.cut is not None:
                self.wfile.write(body[:resp.cut])
                self.wfile.flush()
                self.close_connection = True
                return
            if resp.stall is not None:
                n, seconds = resp.stall
                self.wfile.write(body[:n])
                self.wfile.flush()
                site._stalled.set()
                time.sleep(seconds)
                body = body[n:]
            self.wfile.write(body)
            self.wfile.flush()
        except OSError:
            self.close_connection = True


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 256  # 100 pictures connect at once; the default 5 drops some SYNs
    allow_reuse_address = True

    def get_request(self):
        sock, addr = self.socket.accept()
        with self.site._lock:
            self.site.connections += 1
            number = self.site.connections
        return (sock, number), addr

    def shutdown_request(self, request):
        super().shutdown_request(request[0])

    def finish_request(self, request, client_address):
        sock, number = request
        conn = sock
        if self.tls is not None:
            try:
                sock.settimeout(10)
                conn = self.tls.wrap_socket(sock, server_side=True)
            except (OSError, ssl.SSLError) as e:
                with self.site._lock:
                    self.site.tls_failures.append(repr(e))
                return
        handler = type("H", (_Handler,), {"connection_number": number})
        try:
            handler(conn, client_address, self)
        finally:
            if conn is not sock:
                try:
                    conn.close()
                except OSError:
                    pass

    def handle_error(self, request, client_address):
        pass


class _SelfStopping:
    """A server on a thread of its own that stops by itself after its lifetime."""

    def _stop_after(self, lifetime):
        self._stopped = False
        self._timer = threading.Timer(lifetime, self.stop)
        self._timer.daemon = True
        self._timer.start()

    def stop(self):
        with self._lock:
            if self._stopped:
                return
            self._stopped = True
        self._timer.cancel()
        self._server.shutdown()
        self._server.server_close()


class Site(_SelfStopping):
    """A scripted server. `origin` is its scheme, host and port."""

    def __init__(self, tls_context=None, lifetime=120):
        self._lock = threading.Lock()
        self._routes = {}
        self._otherwise = None
        self._stalled = threading.Event()
        self.requests = []
        self.connections = 0
        self.tls_failures = []
        self._server = _Server(("127.0.0.1", 0), _Handler)
        self._server.site = self
        self._server.tls = tls_context
        self.port = self._server.server_address[1]
        self.origin = ("https" if tls_context else "http") + "://127.0.0.1:%d" % self.port
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.1}, daemon=True)
        self._thread.start()
        self._stop_after(lifetime)

    def url(self, target):
        return self.origin + target

    def route(self, target, *responses):
        """Answers TARGET (path?query as sent) with RESPONSES in turn; the last repeats."""
        rs = [r if isinstance(r, Response) else Response(body=r) for r in responses]
        with self._lock:
            self._routes[target] = [rs, 0]

    def otherwise(self, answer):
        """Answers each target without a route with ANSWER(request): a Response or a body;
        None gives the 404 of a target without a route."""
        with self._lock:
            self._otherwise = answer

    def _next_response(self, req):
        with self._lock:
            self.requests.append(req)
            entry = self._routes.get(req.target)
            if entry is None:
                r = self._otherwise(req) if self._otherwise else None
                if r is not None:
                    return r if isinstance(r, Response) else Response(body=r)
                req.matched = False
                return Response(404, b'{"success":false,"reason":"no such route"}')
            rs, i = entry
            entry[1] = i + 1
            return rs[min(i, len(rs) - 1)]

    def seen(self, target=None, path=None):
        with self._lock:
            return [r for r in self.requests
                    if (target is None or r.target == target) and (path is None or r.path == path)]

    def targets(self):
        with self._lock:
            return [r.target for r in self.requests]

    def unmatched(self):
        with self._lock:
            return [r.target for r in self.requests if not r.matched]

    def wait_stalled(self, timeout):
        return self._stalled.wait(timeout)



class _ProxyHandler(socketserver.BaseRequestHandler):
    def handle(self):
        proxy = self.server.proxy
        sock = self.request
        sock.settimeout(30)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(65536)
            if not chunk or len(data) > 65536:
                return
            data += chunk
        line = data.split(b"\r\n", 1)[0].decode("latin-1")
        parts = line.split()
        if len(parts) != 3:
            return
        method, target, _ = parts
        with proxy._lock:
            proxy.requests.append(line)
        if method == "CONNECT":
            with proxy._lock:
                proxy.tunnels += 1
            port = proxy.connect_port
            head, rest = data.split(b"\r\n\r\n", 1)
            try:
                upstream = socket.create_connection(("127.0.0.1", port), timeout=10)
            except OSError:
                sock.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
                return
            sock.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            if rest:
                upstream.sendall(rest)
        else:
            if proxy.http_port is None:
                sock.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
                return
            upstream = socket.create_connection(("127.0.0.1", proxy.http_port), timeout=10)
            upstream.sendall(data)
        _relay(sock, upstream)


def _relay(a, b):
    a.setblocking(True)
    b.setblocking(True)
    try:
        while True:
            ready, _, _ = select.select([a, b], [], [], 30)
            if not ready:
                return
            for s in ready:
                chunk = s.recv(65536)
                if not chunk:
                    return
                (b if s is a else a).sendall(chunk)
    except OSError:
        return
    finally:
        b.close()


class _ProxyServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    request_queue_size = 256
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass


class ConnectProxy(_SelfStopping):
    """Tunnels every CONNECT to 127.0.0.1:connect_port; forwards plain HTTP
    requests (absolute form) to 127.0.0.1:http_port."""

    def __init__(self, connect_port, http_port=None, lifetime=120):
        self._lock = threading.Lock()
        self.connect_port = connect_port
        self.http_port = http_port
        self.requests = []   # request lines, e.g. "CONNECT konachan.com:443 HTTP/1.1"
        self.tunnels = 0
        self._server = _ProxyServer(("127.0.0.1", 0), _ProxyHandler)
        self._server.proxy = self
        self.port = self._server.server_address[1]
        self.url = "http://127.0.0.1:%d" % self.port
        threading.Thread(target=self._server.serve_forever,
                         kwargs={"poll_interval": 0.1}, daemon=True).start()
        self._stop_after(lifetime)

    def lines(self):
        with self._lock:
            return list(self.requests)



class RawSite:
    """A server that writes whatever bytes a case wants, for answers that no well-behaved
    HTTP server gives: malformed status lines, resets, stalls, bodies that do not decode.

    Each accepted connection is served on its own daemon thread: with a TLS context the
    handshake comes first (or, while `unanswered_handshakes` is above zero, the TCP connection
    is held and the ClientHello never answered, one connection less each time); then
    `answer(conn, site)` runs. Cases set `answer` and `unanswered_handshakes`, and may change
    them between two runs. Every request line read is recorded in `requests`, its headers
    (lower-case names) in `heads`, and `held` collects how long each held connection waited
    for the client to hang up.
    """

    def __init__(self, tls_context=None, lifetime=150, bound=None):
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self.tls = tls_context
        self.unanswered_handshakes = 0
        self.answer = None
        self.requests = []
        self.heads = []
        self.connections = 0
        self.holding = 0     # connections currently held open by `hold`
        self.held = []       # seconds each held connection lasted until the client left
        if bound is not None:  # a socket bound already: its port stays ours throughout
            self._listener = bound
        else:
            self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(256)
        self.port = self._listener.getsockname()[1]
        self.origin = ("https" if tls_context else "http") + "://127.0.0.1:%d" % self.port
        self._deadline = time.monotonic() + lifetime
        threading.Thread(target=self._accept_loop, daemon=True).start()

    def url(self, target):
        return self.origin + target

    def _accept_loop(self):
        try:
            while not self._stop.is_set() and time.monotonic() < self._deadline:
                ready, _, _ = select.select([self._listener], [], [], 0.1)
                if not ready:
                    continue
                sock, _ = self._listener.accept()
                with self._lock:
                    self.connections += 1
                threading.Thread(target=self._serve, args=(sock,), daemon=True).start()
        except OSError:
            pass
        finally:
            self.stop()

    def _serve(self, sock):
        conn = sock
        try:
            sock.settimeout(30)
            if self.tls is not None:
                with self._lock:
                    unanswered = self.unanswered_handshakes > 0
                    if unanswered:
                        self.unanswered_handshakes -= 1
                if unanswered:
                    self.hold(sock)
                    return
                conn = self.tls.wrap_socket(sock, server_side=True)
            if self.answer is not None:
                self.answer(conn, self)
        except (OSError, ssl.SSLError):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def read_request(self, conn):
        """Reads one request head; returns its request line ("" when the client left)."""
        return self.read_head(conn)[0]

    def read_head(self, conn):
        """Reads one request head; returns its request line ("" when the client left) and its
        headers."""
        data = b""
        while b"\r\n\r\n" not in data and len(data) < 65536:
            chunk = conn.recv(65536)
            if not chunk:
                break
            data += chunk
        lines = data.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
        line = lines[0]
        headers = dict((k.strip().lower(), v.strip()) for k, _, v in
                       (h.partition(":") for h in lines[1:]))
        if line:
            with self._lock:
                self.requests.append(line)
                self.heads.append(headers)
        return line, headers

    def hold(self, conn):
        """Keeps CONN open, reading and dropping whatever comes, until the client hangs up or
        the site stops; records how long that took."""
        start = time.monotonic()
        with self._lock:
            self.holding += 1
        try:
            conn.settimeout(None)
            while not self._stop.is_set() and time.monotonic() < self._deadline:
                ready, _, _ = select.select([conn], [], [], 0.2)
                if ready and not conn.recv(65536):
                    with self._lock:
                        self.held.append(time.monotonic() - start)
                    return
        except (OSError, ssl.SSLError):
            with self._lock:
                self.held.append(time.monotonic() - start)
        finally:
            with self._lock:
                self.holding -= 1

    def stop(self):
        self._stop.set()
        try:
            self._listener.close()
        except OSError:
            pass


def reset(conn):
    """Closes CONN with a TCP reset (no FIN, no TLS close_notify)."""
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    conn.close()


def head(status=200, length=None, headers=()):
    """An answer's status line and headers, with Content-Length when LENGTH is given."""
    lines = ["HTTP/1.1 %d %s" % (status, "OK" if status == 200 else "Other")]
    if length is not None:
        lines.append("Content-Length: %d" % length)
    lines += ["%s: %s" % h for h in headers]
    lines.append("Connection: close")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def whole(body, headers=()):
    """An answer that serves BODY properly."""
    def answer(conn, site):
        site.read_request(conn)
        conn.sendall(head(200, len(body), headers) + body)
    return answer


def first(fault, then, times=1):
    """An answer that is FAULT for the first TIMES connections and THEN after them."""
    count = [0]
    lock = threading.Lock()

    def answer(conn, site):
        with lock:
            count[0] += 1
            n = count[0]
        (fault if n <= times else then)(conn, site)
    return answer


def in_turn(*answers):
    """An answer that is each of ANSWERS for one connection in turn; the last repeats."""
    count = [0]
    lock = threading.Lock()

    def answer(conn, site):
        with lock:
            n = count[0]
            count[0] += 1
        answers[min(n, len(answers) - 1)](conn, site)
    return answer


def ranged(body, start, total=None, headers=()):
    """A 206 that serves BODY from byte START on, as of a whole of TOTAL bytes (by default
    BODY's length)."""
    total = len(body) if total is None else total
    rng = (("Content-Range", "bytes %d-%d/%d" % (start, len(body) - 1, total)),)
    data = body[start:]

    def answer(conn, site):
        site.read_request(conn)
        conn.sendall(head(206, len(data), rng + tuple(headers)).replace(b" Other", b" Partial")
                     + data)
    return answer


def trickle(body, pause):
    """Declares the whole of BODY and sends it one byte every PAUSE seconds."""
    def answer(conn, site):
        site.read_request(conn)
        conn.sendall(head(200, len(body)))
        for i in range(len(body)):
            if site._stop.is_set():
                return
            conn.sendall(body[i:i + 1])
            time.sleep(pause)
    return answer


def routed(make):
    """An answer chosen by the request target: MAKE(target) gives (bytes, then), sent after
    the request; then is close, reset or hold."""
    def answer(conn, site):
        parts = site.read_request(conn).split()
        if len(parts) < 2:
            return  # the client hung up before its request was out: nothing to answer
        data, then = make(parts[1])
        if data:
            conn.sendall(data)
        if then == "reset":
            reset(conn)
        elif then == "hold":
            site.hold(conn)
    return answer


def raw(data, then="close"):
    """An answer of exactly DATA, whatever was asked, then THEN (see routed)."""
    return routed(lambda target: (data, then))


def partial(body, sent, then, headers=()):
    """Declares the whole of BODY, sends its first SENT bytes, then THEN (see raw)."""
    return raw(head(200, len(body), headers) + body[:sent], then)


class H2Answer:
    """One scripted HTTP/2 answer: STATUS and HEADERS (lower-case names), then BODY in DATA
    frames; with `reset`, only its first `reset` bytes and then RST_STREAM with the error code
    NO_ERROR, which some libcurl versions take for the body's end."""

    def __init__(self, status=200, headers=(), body=b"", reset=None):
        self.status, self.headers, self.body, self.reset = status, tuple(headers), body, reset


_H2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
_DATA, _HEADERS, _RST_STREAM, _SETTINGS, _PING, _GOAWAY = 0, 1, 3, 4, 6, 7
_END_STREAM, _ACK, _END_HEADERS = 0x1, 0x1, 0x4
_STATUS_INDEX = {200: 8, 204: 9, 206: 10, 304: 11, 400: 12, 404: 13, 500: 14}


def _frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + \
        struct.pack(">I", stream) + payload


def _hpack_literal(name, value):
    """A header field as a literal without indexing, its name and value as they are (the
    program's names and values here are all shorter than 127 bytes)."""
    name, value = name.encode("latin-1"), value.encode("latin-1")
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


class H2Served:
    """A RawSite answer (its TLS context offering ALPN h2 only) that speaks HTTP/2. It never
    reads the requests' header blocks: the Nth stream opened on any connection gets answers[N]
    (the last repeats), so that it serves one picture's attempts in turn. Bodies are kept under
    the 64 KiB that flow control lets through before the client's first window update. Counts
    the streams (`requests`) and the connections that spoke HTTP/2 (`h2_connections`)."""

    def __init__(self, answers):
        self._lock = threading.Lock()
        self.answers = list(answers)
        self.requests = 0
        self.h2_connections = 0

    @staticmethod
    def context(pki):
        ctx = pki.server_context()
        ctx.set_alpn_protocols(["h2"])
        return ctx

    def __call__(self, conn, site):
        if conn.selected_alpn_protocol() != "h2":
            return
        with self._lock:
            self.h2_connections += 1
        if self._read(conn, site, len(_H2_PREFACE)) != _H2_PREFACE:
            return
        conn.sendall(_frame(_SETTINGS, 0, 0))
        while True:
            head = self._read(conn, site, 9)
            kind, flags = head[3], head[4]
            stream = int.from_bytes(head[5:9], "big") & 0x7FFFFFFF
            payload = self._read(conn, site, int.from_bytes(head[:3], "big"))
            if kind == _SETTINGS and not flags & _ACK:
                conn.sendall(_frame(_SETTINGS, _ACK, 0))
            elif kind == _PING and not flags & _ACK:
                conn.sendall(_frame(_PING, _ACK, 0, payload))
            elif kind == _GOAWAY:
                return
            elif kind == _HEADERS and flags & _END_HEADERS:
                self._answer(conn, stream)

    @staticmethod
    def _read(conn, site, n):
        data = b""
        while len(data) < n:
            ready, _, _ = select.select([conn], [], [], 0.2)
            if site._stop.is_set() or time.monotonic() > site._deadline:
                raise OSError("stopped")
            if ready or conn.pending():
                chunk = conn.recv(n - len(data))
                if not chunk:
                    raise OSError("closed")
                data += chunk
        return data

    def _answer(self, conn, stream):
        with self._lock:
            a = self.answers[min(self.requests, len(self.answers) - 1)]
            self.requests += 1
        block = bytes([0x80 | _STATUS_INDEX[a.status]])
        for name, value in a.headers:
            block += _hpack_literal(name, value)
        body = a.body if a.reset is None else a.body[:a.reset]
        out = _frame(_HEADERS, _END_HEADERS | (_END_STREAM if not body and a.reset is None
                                                 else 0), stream, block)
        for at in range(0, len(body), 16384):
            last = at + 16384 >= len(body) and a.reset is None
            out += _frame(_DATA, _END_STREAM if last else 0, stream, body[at:at + 16384])
        conn.sendall(out)
        if a.reset is not None:
            time.sleep(0.3)  # the client takes in every DATA frame before the reset
            conn.sendall(_frame(_RST_STREAM, 0, stream, struct.pack(">I", 0)))
