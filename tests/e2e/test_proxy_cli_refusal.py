"""With RadiusRequireCLI on, the running gateway's proxy waits for the
subscriber's number and refuses clients without one with the 503 refusal
text (and an error-log line), while a subscriber filled by a radclient
accounting start is served."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import proxyclient as pc  # noqa: E402
import radclient as rc  # noqa: E402
from gwfixture import Gateway, main, wait_for  # noqa: E402

SECRET = "kavrix-cli-secret"
REFUSAL = "Error: Unable to determine phone number from dial-in server."


class ProxyCliRefusalTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.origin = pc.Origin({"/x": b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"})
        cls.port = pc.free_tcp_port()
        cls.acct = rc.free_udp_port()
        cls.gw = Gateway(settings={"TOLVA": {
            "Debug": "Yes", "HttpProxyPort": str(cls.port), "EnableRadius": "Yes", "RadiusSecret": SECRET,
            "RadiusAccountingPort": str(cls.acct), "RadiusRequireCLI": "Yes"}})
        cls.gw.start()
        cls.access_log = cls.gw.wait_started()
        debug = lambda: cls.gw.read("WAPDEBUG.LOG") or ""  # noqa: E731
        cls.gw.wait_proxy_listener(cls.port)
        wait_for(lambda: "Listen for Radius Accounting requests on port %d" % cls.acct in debug(), what="accounting")
        rc.accounting_start(cls.acct, SECRET, "127.0.0.6", "4915550001")

    @classmethod
    def tearDownClass(cls):
        try:
            cls.gw.stop_cleanly()
        finally:
            cls.origin.close()

    def test_client_without_number_is_refused(self):
        start = time.monotonic()
        got = pc.exchange(self.port, b"GET http://127.0.0.1:%d/x HTTP/1.1\r\n\r\n" % self.origin.port)
        self.assertGreaterEqual(time.monotonic() - start, 1.5)  # the wait for the number came first
        self.assertEqual(got, ("HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-type: text/plain\r\n"
                               "Content-length: %d\r\n\r\n%s" % (len(REFUSAL), REFUSAL)).encode())
        errors = "ERROR-" + self.access_log[6:]
        wait_for(lambda: REFUSAL in (self.gw.read(errors) or ""), what="error-log line")

    def test_subscriber_is_served(self):
        r = pc.request_once(self.port, b"GET http://127.0.0.1:%d/x HTTP/1.1\r\n\r\n" % self.origin.port,
                            source="127.0.0.6")
        self.assertEqual(r.body, b"ok")


if __name__ == "__main__":
    main()
