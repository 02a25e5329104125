#!/usr/bin/env python3
"""The WTLS server identity and the session files of KAVRIXS-WTLS, with the
independent python WTLS client: the operator's key pair (its pass phrase from
WTLS.INI written by wtls_signature) gets RSA chosen; with the operator's
certificate but no key the key error is logged and the demonstration pair
offers only the anonymous key exchanges; with WTLSCustomCache a session is
kept in WTLSDATA/<16 hex>.DAT (0600 in a 0700 folder) and resumed after a
restart, a file of another version or with a byte too many gives a full
handshake, and the daily clean-up (under faketime, 16 days on) removes it."""
# ctest-timeout: 120
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wtlsclient as wt  # noqa: E402
from gwfixture import BIN_DIR, Gateway, main, udp_port_held, wait_for  # noqa: E402

MAKE_IDENTITY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                             "make_demo_wtls_identity.sh")
OPERATOR_PASS = "My secret 1"  # no character equal to the host name's at its place
HOST = "wap.kavrix.test"


def make_pair(directory, name="kavrix", pass_phrase="Ketrud"):
    subprocess.run([MAKE_IDENTITY, directory, name], check=True, timeout=60,
                   env=dict(os.environ, KAVRIX_WTLS_KEY_BITS="1024", KAVRIX_WTLS_CN=HOST,
                            KAVRIX_WTLS_PASS_PHRASE=pass_phrase))


def log(gw):
    return gw.read("WAPDEBUG.LOG") or ""


def start(gw, starts=1):
    """Starts gw and waits for its starts-th WTLS start in the debug log."""
    gw.start()
    gw.wait_started()
    wait_for(lambda: log(gw).count("WTLS initialization complete") >= starts, what="the WTLS start")
    wait_for(lambda: udp_port_held(9203), what="port 9203")


def new_gateway(test, settings=None, directory=None, faketime=None):
    gw = Gateway(program="KAVRIXS-WTLS", directory=directory, faketime=faketime,
                 settings=None if directory else {"TOLVA": dict({"Debug": "Yes", "IPAddress": "127.0.0.1"},
                                                               **(settings or {}))})
    test.addCleanup(gw.cleanup)
    return gw


class WtlsIdentityTest(unittest.TestCase):
    def client(self, key_exchanges, session=None):
        c = wt.WtlsClient(port=9203, key_exchanges=key_exchanges, session=session)
        self.addCleanup(c.sock.close)
        return c.handshake()

    def test_operator_pair_gets_rsa(self):
        gw = new_gateway(self)
        make_pair(gw.dir, "wapcert", OPERATOR_PASS)
        make_pair(gw.dir)
        tool = subprocess.run([os.path.join(BIN_DIR, "wtls_signature"), HOST, gw.path("WTLS.INI")],
                              input=OPERATOR_PASS + "\n", text=True, timeout=30)
        self.assertEqual(tool.returncode, 0)
        start(gw)
        c = self.client(("DH_anon", "RSA_anon", "RSA"))
        self.assertEqual(c.key_exchange, wt.KX_IDS["RSA"])
        self.assertNotIn("Error", log(gw))
        self.assertNotIn(OPERATOR_PASS, log(gw))
        self.assertEqual(gw.stop(), 0)

    def test_operator_certificate_without_key_falls_back_to_anonymous(self):
        gw = new_gateway(self)
        with tempfile.TemporaryDirectory() as tmp:
            make_pair(tmp, "wapcert", OPERATOR_PASS)
            shutil.copy(os.path.join(tmp, "wapcert.crt"), gw.path("wapcert.crt"))
        make_pair(gw.dir)
        start(gw)
        self.assertIn("CWTLS_PrivateKey_loadPKCS8(): Error -12 (", log(gw))
        c = self.client(("RSA", "DH_anon"))
        self.assertEqual(c.key_exchange, wt.KX_IDS["DH_anon"])
        self.assertEqual(gw.stop(), 0)

    def test_session_files_resume_after_restart_and_age_out(self):
        gw = new_gateway(self, {"WTLSCustomCache": "Yes"})
        make_pair(gw.dir)
        start(gw)
        session = self.client(("DH_anon",)).session
        self.assertIsNotNone(session)
        self.assertEqual(len(session.id), 8)
        name = "WTLSDATA/%s.DAT" % session.id.hex()
        wait_for(lambda: os.path.exists(gw.path(name)), what="the session file")
        self.assertEqual(stat.S_IMODE(os.stat(gw.path("WTLSDATA")).st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.stat(gw.path(name)).st_mode), 0o600)
        with open(gw.path(name), "rb") as f:
            image = f.read()
        self.assertEqual(image[0], 1)
        self.assertNotIn(session.master.hex(), log(gw).lower())
        self.assertEqual(gw.stop(), 0)

        start(gw, starts=2)
        taken = "WTLS:  After CWTLS_Manager_T_unitDataInd"
        before = log(gw).count(taken)
        resumed = self.client(("DH_anon",), session=session)
        self.assertTrue(resumed.resumed, "a full handshake instead of the resumption")
        # The client's last flight of a resumption is not answered: the
        # gateway's workers take datagrams side by side, so the Connect waits
        # until that flight (the second datagram) has been taken.
        wait_for(lambda: log(gw).count(taken) >= before + 2, what="the resumption's last flight taken")
        wt.WtlsPhone(resumed).connect(1)  # the restored keys carry data

        for bad in (b"\x02" + image[1:], image + b"\x00"):
            with open(gw.path(name), "wb") as f:
                f.write(bad)
            self.assertFalse(self.client(("DH_anon",), session=session).resumed, "resumed from a bad session file")
        with open(gw.path(name), "wb") as f:
            f.write(image)
        self.assertTrue(self.client(("DH_anon",), session=session).resumed,
                        "a full handshake instead of the resumption")
        self.assertEqual(gw.stop(), 0)

        # Sixteen days later the first clean-up after the start removes the
        # files (and the folder they leave empty).
        later = new_gateway(self, directory=gw.dir, faketime="+16d")
        later.start()
        later.wait_started()
        wait_for(lambda: not os.path.exists(gw.path(name)), what="the old session file removed")
        self.assertEqual(later.stop(), 0)


if __name__ == "__main__":
    main()
