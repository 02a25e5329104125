"""WAP phones under RequirePasswordWSP against the running gateway and a
scripted origin on loopback: without credentials the error card of status
407, with Basic credentials in the request or kept from the Connect the fetch
proceeds, a trusted address line of USERS.TXT needs none, an edit of
USERS.TXT takes effect within the loader's one-second pass, and no log of the
run holds a password or its base64 form.

Phones: 127.0.0.2 and 127.0.0.3 are ordinary clients, 127.0.0.5 is covered
by an address line."""
import base64
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import origin as o  # noqa: E402
import wapclient as w  # noqa: E402
from gwfixture import Gateway, main, wait_for  # noqa: E402

USER, PASSWORD, NEW_PASSWORD = "alice", "Wsp-Secret 42", "Wsp-Renewed 77"
TRUSTED = "127.0.0.5"
NO_CONTENT = o.response("204 No Content")
WSP_OK, WSP_407 = 0x24, 0x47


def users_text(password):
    return "%s,%s\r\n%s,255.255.255.255\r\n" % (USER, password, TRUSTED)


def proxy_authorization(user, password):
    """Proxy-Authorization (0xA1) in WSP form: Value-length, Basic (0x80),
    user and password as texts."""
    value = b"\x80" + user.encode() + b"\0" + password.encode() + b"\0"
    return b"\xa1" + bytes([len(value)]) + value


class WspUserAccountsTest(unittest.TestCase):
    gw = None

    @classmethod
    def setUpClass(cls):
        cls.origin = o.Origin(answer=lambda request: NO_CONTENT)
        cls.gw = Gateway(settings={"TOLVA": {
            "Debug": "Yes",
            "IPAddress": "127.0.0.1",
            "RequirePasswordWSP": "Yes",
        }})
        cls.gw.write("USERS.TXT", users_text(PASSWORD))
        cls.gw.start()
        cls.gw.wait_started()
        wait_for(lambda: "Binding to IP Address 127.0.0.1" in cls.debug_log(), what="WAP sockets")

    @classmethod
    def tearDownClass(cls):
        try:
            if cls.gw.running():
                assert cls.gw.stop() == 0, cls.gw.output()
            # Checked after the stop, when every log line is written.
            for password in (PASSWORD, NEW_PASSWORD):
                secret = base64.b64encode(("%s:%s" % (USER, password)).encode()).decode()
                for name in cls.gw.files():
                    if name.upper().endswith((".LOG", ".BAK")):
                        text = cls.gw.read(name) or ""
                        assert password not in text, "password in " + name
                        assert secret not in text, "base64 credentials in " + name
        finally:
            cls.gw.cleanup()
            cls.origin.stop()

    @classmethod
    def debug_log(cls):
        return cls.gw.read("WAPDEBUG.LOG") or ""

    def setUp(self):
        self.assertTrue(self.gw.running(), "the gateway ended")
        self.phones = []

    def tearDown(self):
        for phone in self.phones:
            phone.close()

    def phone(self, address="127.0.0.2", headers=b""):
        phone = w.Phone(address)
        self.phones.append(phone)
        phone.connect(1, headers=headers)
        return phone

    def get(self, phone, tid, path, headers=b""):
        """(WSP status, whether the origin saw the request)."""
        before = self.origin.count()
        reply = phone.get(tid, self.origin.url(path), headers)
        self.assertIsInstance(reply, w.Reply)
        if reply.status == WSP_OK:
            self.origin.wait_requests(before + 1)
        return reply.status, self.origin.count() > before

    def error_log(self):
        return self.gw.read(self.gw.access_log_name("ERROR-")) or ""

    def test_credentials_in_the_request(self):
        phone = self.phone()
        self.assertEqual(self.get(phone, 2, "/none"), (WSP_407, False))
        wait_for(lambda: "Username and password required" in self.error_log(), what="the error-log line")
        self.assertEqual(self.get(phone, 3, "/wrong", proxy_authorization(USER, "wrong")), (WSP_407, False))
        self.assertEqual(self.get(phone, 4, "/case", proxy_authorization("ALICE", PASSWORD.upper())),
                         (WSP_OK, True))
        self.assertEqual(self.get(phone, 5, "/right", proxy_authorization(USER, PASSWORD)), (WSP_OK, True))
        # An address line is never an account.
        self.assertEqual(self.get(phone, 6, "/addr", proxy_authorization(TRUSTED, "255.255.255.255")),
                         (WSP_407, False))

    def test_credentials_kept_from_the_connect(self):
        phone = self.phone("127.0.0.3", headers=proxy_authorization(USER, PASSWORD))
        self.assertEqual(self.get(phone, 2, "/first"), (WSP_OK, True))
        self.assertEqual(self.get(phone, 3, "/second"), (WSP_OK, True))

    def test_trusted_address_needs_no_credentials(self):
        phone = self.phone(TRUSTED)
        self.assertEqual(self.get(phone, 2, "/trusted"), (WSP_OK, True))

    def test_users_file_edit_takes_effect(self):
        phone = w.Phone("127.0.0.2")
        self.phones.append(phone)
        phone.connect(1)
        self.gw.write("USERS.TXT", users_text(NEW_PASSWORD))
        tid = [10]

        def accepted(password):
            tid[0] += 1
            return self.get(phone, tid[0], "/edit", proxy_authorization(USER, password))[0] == WSP_OK

        wait_for(lambda: accepted(NEW_PASSWORD), timeout=5.0, interval=0.2, what="the new password")
        self.assertFalse(accepted(PASSWORD), "the old password was still accepted")
        self.gw.write("USERS.TXT", users_text(PASSWORD))
        wait_for(lambda: accepted(PASSWORD), timeout=5.0, interval=0.2, what="the old password again")


if __name__ == "__main__":
    main()
