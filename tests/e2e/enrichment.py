"""A header-enrichment service for the end-to-end tests (python3 standard
library only): a threaded http.server on 127.0.0.1 at a port of the kernel's
choosing that records the path of every callback it gets and answers it
with the body that answer(path) gives (bytes, sent with status 200).
"""
import http.server
import threading


class EnrichmentService(http.server.ThreadingHTTPServer):
    def __init__(self, answer):
        super().__init__(("127.0.0.1", 0), _Handler)
        self.answer = answer
        self.lock = threading.Lock()
        self._paths = []
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    @property
    def port(self):
        return self.server_address[1]

    @property
    def paths(self):
        """The callback paths in the order they came."""
        with self.lock:
            return list(self._paths)

    def url(self, path="/hhe"):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def stop(self):
        self.shutdown()
        self.server_close()


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        with self.server.lock:
            self.server._paths.append(self.path)
        body = self.server.answer(self.path)
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass
