"""The command line of the built tavac: refusals, -v, and what the settings
become (host and port through the bus method "info", the log threshold
through the lines that appear)."""

import unittest

import tav
from session_support import TAVAC, USAGE, Agent, b64
from session_support import Broker

INVALID_BROKER = "Invalid mqtt borker name.\n"


class Refusals(unittest.TestCase):
    # (arguments, status, stdout, stderr; None: getopt's diagnostic, then the usage)
    CASES = [
        (["-b", "0"], 1, "", INVALID_BROKER + USAGE),
        (["-i", "x", "-b", "0"], 1, "", INVALID_BROKER + USAGE),
        (["-b", "0", "-v"], 1, "", INVALID_BROKER + USAGE),
        (["-v"], 0, TAVAC + " 1.0\n", ""),
        (["-v", "-b", "0"], 0, TAVAC + " 1.0\n", ""),
        (["-v", "-y"], 0, TAVAC + " 1.0\n", ""),
        (["-c"], 1, "", USAGE),
        (["-c", "-i", "x"], 1, "", USAGE),
        (["-y"], 1, "", None),
        (["-y", "-v"], 1, "", None),
        (["-i", "x", "-p"], 1, "", None),
        (["-S"], 1, "", USAGE),
        ([], 1, "", USAGE),
        (["-S", "-l", "4", "-b", "host"], 1, "", USAGE),
        (["-h"], 0, USAGE, ""),
        (["-h", "-y"], 0, USAGE, ""),
        (["-S", "-i", "x", "-h"], 0, USAGE, ""),
        (["-y", "-h"], 1, "", None),
        # No operands; an option after one does not count, on any C library.
        (["-i", "x", "rest"], 1, "", TAVAC + ": unexpected argument: rest\n" + USAGE),
        (["rest", "-h"], 1, "", TAVAC + ": unexpected argument: rest\n" + USAGE),
        (["-i", "x", "--", "-d"], 1, "", TAVAC + ": unexpected argument: -d\n" + USAGE),
    ]

    def test_refusals_and_version(self):
        for args, status, out, err in self.CASES:
            with self.subTest(args=args):
                rc, got_out, got_err = tav.run([TAVAC] + args)
                got_out, got_err = got_out.decode(), got_err.decode()
                self.assertEqual(rc, status)
                self.assertEqual(got_out, out)
                if err is None:
                    self.assertTrue(got_err.endswith(USAGE), got_err)
                    self.assertGreater(len(got_err), len(USAGE), "no diagnostic")
                    self.assertNotIn("Usage:", got_err[:-len(USAGE)])
                else:
                    self.assertEqual(got_err, err)


class HostAndPort(unittest.TestCase):
    """What -b and -p become, as the bus method "info" reports it. The agent
    runs in a network namespace of its own, so it reaches no port 1883 of
    this machine."""

    CASES = [
        ([], "localhost", 1883),
        (["-b", "00"], "00", 1883),
        (["-b", ""], "", 1883),
        (["-p", "0"], "localhost", 1883),
        (["-p", "-5"], "localhost", 1883),
        (["-p", "abc"], "localhost", 1883),
        (["-p", "8883", "-b", "broker.lan"], "broker.lan", 8883),
    ]

    def test_host_and_port(self):
        with tav.Ubusd() as ubusd:
            for args, host, port in self.CASES:
                with self.subTest(args=args):
                    agent = Agent(self, ["-S", "-i", "ctl"] + args, ubusd=ubusd, private_net=True)
                    agent.wait_for(r"connect to mqtt server, ")
                    ubusd.wait_object("tavac")
                    rc, replies = ubusd.call("tavac", "info")
                    self.assertEqual(rc, 0, replies)
                    self.assertEqual(replies[0]["broker"], host)
                    self.assertEqual(replies[0]["port"], port)
                    self.assertEqual(replies[0]["status"], "disconnected")
                    self.assertTrue(agent.proc.running())
                    self.assertEqual(agent.stop(), 0)
                    tav.wait_until(lambda: ubusd.ubus("list", "tavac")[0] != 0,
                                   what="the object to go with its agent")


class LogLevels(unittest.TestCase):
    """-l as the lines show it: "connect to mqtt server, ..." is level 0,
    "mqtt client id ..." level 2, the debug line of an empty message level 4."""

    # (arguments, threshold the lines must show)
    CASES = [([], 3), (["-l", "9"], 4), (["-l", "-1"], 4), (["-l", "abc"], 0), (["-l", "2"], 2),
             (["-l", "4"], 4), (["-l", "1"], 1)]

    def test_levels(self):
        with Broker({"root": b64("lvl")}) as broker:
            for args, threshold in self.CASES:
                with self.subTest(args=args):
                    start = len(broker.log())
                    agent = Agent(self, ["-S", "-i", "lvl", "-b", "127.0.0.1", "-p",
                                         str(broker.port)] + args)
                    try:
                        tav.wait_until(lambda: broker.log().count("Sending SUBACK to lvl",
                                                                  start) >= 3,
                                       what="the subscriptions")
                        broker.pub("upload/lvl", "", extra=["-u", "root", "-P", b64("lvl")])
                        # The agent acknowledges once its message handler has run.
                        tav.wait_until(lambda: "Received PUBACK from lvl" in broker.log()[start:],
                                       what="the agent's acknowledgement")
                        self.assertEqual(agent.stop(), 0)
                    finally:
                        agent.close()
                    err = agent.err()
                    self.assertIn("connect to mqtt server, No error.", err)
                    self.assertEqual("mqtt client id lvl" in err, threshold >= 2, err)
                    self.assertEqual("message: upload/lvl (null)" in err, threshold >= 4, err)


if __name__ == "__main__":
    unittest.main()
