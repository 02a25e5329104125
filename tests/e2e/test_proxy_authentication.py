"""Proxy authentication against the running gateway: curl --proxy-user
(Basic) and --proxy-digest, and raw clients that compute Digest answers
themselves, fetching from a scripted origin on loopback. Right password 200,
wrong password 407, the exact 407 answers, a replayed nonce count refused
with stale="true", the same 407 for a known and an unknown user behind a
made-up nonce, a response for another URL refused, a path answer refused
(stale) for another authority than its nonce's, Basic credentials answered
with a Digest challenge while DigestAuthentication is on, a trusted address line passing without
credentials, User-Agent lists exempting or requiring clients (and reloaded
when a list file goes), an edit of USERS.TXT taking effect within a second or
two, the user named in the access log, and no password or base64 credential
in any log of the run.

RequirePasswordHTTP and DigestAuthentication change live: both are re-read
within a second of a TOLVA.INI change, and each test waits for its settings
to show before it checks anything."""
# ctest-timeout: 90
import base64
import hashlib
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import proxyclient as pc  # noqa: E402
from gwfixture import Gateway, ini_text, main, wait_for  # noqa: E402

USER, PASSWORD, NEW_PASSWORD = "alice", "Pr0xy-Pass word", "Pr0xy-Renewed 9"
TRUSTED = "127.0.0.7"
REALM = "connect@127.0.0.1"
TEXT = "A valid username and password is required to authenticate to this proxy server."
EXCLUDED_AGENT = "Blocked/1.0"


def users_text(password):
    return "%s,%s\r\n%s,255.255.255.255\r\n" % (USER, password, TRUSTED)


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def ok(body):
    return b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)


class ProxyAuthenticationTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.origin = pc.Origin({"/page": ok(b"the page")})
        cls.port = pc.free_tcp_port()
        cls.gw = Gateway(ini=cls.ini(require=True, digest=False))
        cls.gw.write("USERS.TXT", users_text(PASSWORD))
        cls.gw.write("UAINCLUDE.TXT", "curl/*\r\n")
        cls.gw.write("UAEXCLUDE.TXT", "*\r\n")
        cls.access_log = cls.gw.start_proxy(cls.port)

    @classmethod
    def tearDownClass(cls):
        try:
            status = cls.gw.stop()
            if status != 0:
                raise AssertionError("gateway exit status %d" % status)
            # Every log line is written once the gateway has stopped.
            for password in (PASSWORD, NEW_PASSWORD):
                secret = base64.b64encode(("%s:%s" % (USER, password)).encode()).decode()
                for name in cls.gw.files():
                    if name.upper().endswith((".LOG", ".BAK")):
                        text = cls.gw.read(name) or ""
                        if password in text or secret in text:
                            raise AssertionError("credentials in " + name)
        finally:
            cls.gw.cleanup()
            cls.origin.close()

    @classmethod
    def ini(cls, require, digest):
        return ini_text({"TOLVA": {
            "Debug": "Yes",
            "HttpProxyPort": str(cls.port),
            "RequirePasswordHTTP": "Yes" if require else "No",
            "DigestAuthentication": "Yes" if digest else "No",
        }})

    # --- helpers ---

    def url(self, path="/page"):
        return "http://127.0.0.1:%d%s" % (self.origin.port, path)

    def raw(self, headers="", agent="raw/1.0", source=None, url=None):
        """One GET of the page (or url) with extra header lines -> Response."""
        head = "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % (url or self.url(), self.origin.port)
        if agent:
            head += "User-Agent: %s\r\n" % agent
        return pc.request_once(self.port, (head + headers + "\r\n").encode(), source=source)

    def curl(self, *args):
        """curl through the proxy -> (status, body)."""
        out = subprocess.run(["curl", "-s", "-x", "127.0.0.1:%d" % self.port, "-w", "\n%{http_code}"]
                             + list(args) + [self.url()], capture_output=True, timeout=30)
        body, _, code = out.stdout.rpartition(b"\n")
        return int(code), body

    def configure(self, require, digest):
        """Rewrites TOLVA.INI and waits until both switches show."""
        self.gw.write("TOLVA.INI", self.ini(require, digest))
        scheme = "Digest" if digest else "Basic"

        def shown():
            excluded = self.raw(agent=EXCLUDED_AGENT)
            exempt = self.raw(agent="curl/8")
            return (excluded.status == 407 and (excluded.header("Proxy-Authenticate") or "").startswith(scheme)
                    and (exempt.status == 407) == require)
        wait_for(shown, timeout=5.0, interval=0.2, what="RequirePasswordHTTP and DigestAuthentication")

    def basic(self, user, password):
        return "Proxy-Authorization: Basic %s\r\n" % base64.b64encode(("%s:%s" % (user, password)).encode()).decode()

    def challenge(self):
        r = self.raw()
        self.assertEqual(r.status, 407)
        m = re.fullmatch(r'Digest realm="%s", qop="auth,auth-int", nonce="([0-9a-f]{34})", '
                         r'opaque="([0-9a-f]{24})"' % re.escape(REALM), r.header("Proxy-Authenticate"))
        self.assertIsNotNone(m, r.header("Proxy-Authenticate"))
        return m.group(1), m.group(2)

    def digest(self, nonce, opaque, nc, password=PASSWORD, user=USER, uri=None):
        uri = uri or self.url()
        ha1 = md5("%s:%s:%s" % (user, REALM, password))
        ha2 = md5("GET:%s" % uri)
        response = md5("%s:%s:%s:4f0a9c:auth:%s" % (ha1, nonce, nc, ha2))
        return ('Proxy-Authorization: Digest username="%s", realm="%s", nonce="%s", uri="%s", '
                'cnonce="4f0a9c", nc=%s, qop=auth, response="%s", opaque="%s"\r\n'
                % (user, REALM, nonce, uri, nc, response, opaque))

    # --- checks ---

    def test_basic(self):
        self.configure(require=True, digest=False)
        self.assertEqual(self.curl("--proxy-user", "%s:%s" % (USER, PASSWORD)), (200, b"the page"))
        self.assertEqual(self.curl("--proxy-user", "%s:wrong" % USER)[0], 407)
        self.assertEqual(self.curl()[0], 407)

        with pc.connect(self.port) as s:
            s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % self.url()).encode())
            answer = pc.read_until_close(s)
        self.assertEqual(answer.decode(), (
            "HTTP/1.1 407 Proxy Authentication Required\r\nConnection: close\r\nContent-type: text/plain\r\n"
            'Proxy-Authenticate: Basic realm="%s"\r\nContent-length: %d\r\n\r\n%s' % (REALM, len(TEXT), TEXT)))

        self.assertEqual(self.raw(self.basic("ALICE", PASSWORD.upper())).status, 200)
        self.assertEqual(self.raw(self.basic(TRUSTED, "255.255.255.255")).status, 407,
                         "an address line is no account")
        self.assertEqual(self.raw(source=TRUSTED).status, 200, "a trusted address needs no credentials")
        self.assertEqual(self.raw(self.basic(USER, "wrong"), source=TRUSTED).status, 407)
        pattern = re.compile(r'^127\.0\.0\.1 %s \[[^]]+\] "GET %s" 200 ' % (USER, re.escape(self.url())), re.M)
        wait_for(lambda: pattern.search(self.gw.read(self.access_log) or ""), what="access-log line naming the user")

    def test_digest(self):
        self.configure(require=True, digest=True)
        self.assertEqual(self.curl("--proxy-digest", "--proxy-user", "%s:%s" % (USER, PASSWORD)),
                         (200, b"the page"))
        self.assertEqual(self.curl("--proxy-digest", "--proxy-user", "%s:wrong" % USER)[0], 407)

        nonce, opaque = self.challenge()
        self.assertEqual(self.raw(self.digest(nonce, opaque, "00000001")).status, 200)
        replay = self.raw(self.digest(nonce, opaque, "00000001"))
        self.assertEqual(replay.status, 407, "a replayed nonce count")
        self.assertTrue(replay.header("Proxy-Authenticate").endswith(', stale="true"'), replay.header("Proxy-Authenticate"))
        # A wrong answer does not use up the count.
        wrong = self.raw(self.digest(nonce, opaque, "00000002", password="wrong"))
        self.assertEqual(wrong.status, 407)
        self.assertNotIn("stale", wrong.header("Proxy-Authenticate"))
        self.assertEqual(self.raw(self.digest(nonce, opaque, "00000002")).status, 200)

        unknown = self.raw(self.digest(nonce, opaque, "00000004", user="nobody"))
        self.assertEqual(unknown.status, 407)
        self.assertNotIn("stale", unknown.header("Proxy-Authenticate"))
        # Without the password, a made-up nonce gets the same answer for a
        # known and an unknown user.
        made_up = "0123456789abcdef0123456789abcdef01"
        for user in (USER, "nobody"):
            probe = self.raw(self.digest(made_up, opaque, "00000001", user=user, password="guess"))
            self.assertEqual(probe.status, 407, user)
            self.assertNotIn("stale", probe.header("Proxy-Authenticate"), user)
        # A response made for another URL is no credential for this one, and
        # nothing reaches the origin.
        with self.origin.lock:
            before = len(self.origin.requests)
        for uri in (self.url("/other"), "/other"):
            moved = self.raw(self.digest(nonce, opaque, "00000003", uri=uri))
            self.assertEqual(moved.status, 407, uri)
            self.assertNotIn("stale", moved.header("Proxy-Authenticate"), uri)
        with self.origin.lock:
            self.assertEqual(len(self.origin.requests), before)
        # Named by its path, as curl does, the page's own URL passes.
        self.assertEqual(self.raw(self.digest(nonce, opaque, "00000003", uri="/page")).status, 200)
        basic = self.raw(self.basic(USER, PASSWORD))
        self.assertEqual(basic.status, 407)
        self.assertTrue(basic.header("Proxy-Authenticate").startswith("Digest "), "the challenge follows the setting")

    def test_digest_path_answer_keeps_to_its_authority(self):
        self.configure(require=True, digest=True)
        nonce, opaque = self.challenge()  # issued for a request to 127.0.0.1
        self.assertEqual(self.raw(self.digest(nonce, opaque, "00000001", uri="/page")).status, 200)
        with self.origin.lock:
            before = len(self.origin.requests)
        # The same path answer, with fresh counts, for another authority.
        for nc, host in (("00000002", "localhost"), ("00000003", "127.0.0.2"), ("00000004", "127.0.0.1:%d" % self.port)):
            url = "http://%s:%d/page" % (host, self.origin.port) if ":" not in host else "http://%s/page" % host
            moved = self.raw(self.digest(nonce, opaque, nc, uri="/page"), url=url)
            self.assertEqual(moved.status, 407, (url, moved.head))
            self.assertTrue(moved.header("Proxy-Authenticate").endswith(', stale="true"'),
                            (url, moved.header("Proxy-Authenticate")))
        with self.origin.lock:
            self.assertEqual(len(self.origin.requests), before, "nothing reached the origin")
        # Its own authority keeps the nonce.
        self.assertEqual(self.raw(self.digest(nonce, opaque, "00000005", uri="/page")).status, 200)

    def test_user_agent_lists(self):
        self.configure(require=False, digest=False)
        self.assertEqual(self.curl(), (200, b"the page"), "curl/* is included")
        self.assertEqual(self.raw(agent=EXCLUDED_AGENT).status, 407)
        self.assertEqual(self.raw(agent=None).status, 407, "'*' also matches a request without User-Agent")
        self.assertEqual(self.raw(self.basic(USER, PASSWORD), agent=EXCLUDED_AGENT).status, 200)
        # Without the exclude list every agent is admitted again.
        os.remove(self.gw.path("UAEXCLUDE.TXT"))
        wait_for(lambda: self.raw(agent=EXCLUDED_AGENT).status == 200, timeout=5.0, interval=0.2,
                 what="the exclude list dropped")
        self.gw.write("UAEXCLUDE.TXT", "*\r\n")
        wait_for(lambda: self.raw(agent=EXCLUDED_AGENT).status == 407, timeout=5.0, interval=0.2,
                 what="the exclude list loaded again")

    def test_users_file_edit(self):
        self.configure(require=True, digest=False)
        self.gw.write("USERS.TXT", users_text(NEW_PASSWORD))
        wait_for(lambda: self.curl("--proxy-user", "%s:%s" % (USER, NEW_PASSWORD))[0] == 200,
                 timeout=5.0, interval=0.2, what="the new password")
        self.assertEqual(self.curl("--proxy-user", "%s:%s" % (USER, PASSWORD))[0], 407)
        self.gw.write("USERS.TXT", users_text(PASSWORD))
        wait_for(lambda: self.curl("--proxy-user", "%s:%s" % (USER, PASSWORD))[0] == 200,
                 timeout=5.0, interval=0.2, what="the old password again")


if __name__ == "__main__":
    main()
