"""The host ubus client against the real host ubusd and the probe object:
argument conversion, output formats byte for byte, listing, and the error
statuses and exit codes of the client whose stderr is not a terminal."""

import json
import os
import unittest

import tav

PROBE = os.path.join(os.environ.get("TAV_BUILD_DIR", os.path.join(tav.SOURCE_DIR, "build")),
                     "tests", "ubus_probe")

T = "\t"


class ProbeCase(unittest.TestCase):
    def setUp(self):
        self.bus = tav.Ubusd()
        self.addCleanup(self.bus.close)
        self.probe = tav.Proc([PROBE], extra_env=self.bus.env)
        self.addCleanup(self.probe.__exit__)
        m = self.probe.wait_for(r"ready (\w{8}) (\w{8})\n")
        self.object_id = m.group(1)

    def ubus(self, *args):
        return self.bus.ubus(*args)


class Conversion(ProbeCase):
    def test_json_arguments_become_these_types(self):
        cases = [
            ("small integers", '{"a":0,"b":-5,"c":2147483647,"d":-2147483648}',
             {"a": "int32", "b": "int32", "c": "int32", "d": "int32"}),
            ("integers past 32 bits", '{"a":2147483648,"b":-2147483649,"c":1234567890123}',
             {"a": "int64", "b": "int64", "c": "int64"}),
            ("booleans", '{"t":true,"f":false}', {"t": "bool", "f": "bool"}),
            ("fractions", '{"a":1.5,"b":-0.25,"c":1e3}',
             {"a": "double", "b": "double", "c": "double"}),
            ("strings", '{"s":"x","e":""}', {"s": "string", "e": "string"}),
            ("null", '{"n":null}', {"n": "unspec"}),
            ("nested table", '{"t":{"i":1,"s":"x","u":{}}}',
             {"t": {"i": "int32", "s": "string", "u": {}}}),
            ("array", '{"a":[1,"x",true,null,[2],{"k":3000000000}]}',
             {"a": ["int32", "string", "bool", "unspec", ["int32"], {"k": "int64"}]}),
            ("empty object", '{}', {}),
        ]
        for name, text, want in cases:
            with self.subTest(name):
                rc, out = self.bus.call("probe", "types", text)
                self.assertEqual(rc, 0, out)
                self.assertEqual(out, [want])

    def test_values_come_back_as_sent(self):
        text = ('{"i":-7,"big":-9000000000,"b":false,"d":0.5,"s":"a\\"b\\\\c/\\u00e9",'
                '"t":{"a":[1,[]]}}')
        rc, out, _ = self.ubus("-S", "call", "probe", "echo", text)
        self.assertEqual(rc, 0)
        # UTF-8 passes through as bytes; the harness reads them as latin-1
        self.assertEqual(json.loads(out.encode("latin-1").decode()), json.loads(text))

    def test_a_wrong_typed_argument_reads_as_missing(self):
        cases = [
            ("both right", {"msg": "x", "n": 1}, (True, True)),
            ("msg a number", {"msg": 5, "n": 1}, (False, True)),
            ("n a string", {"msg": "x", "n": "1"}, (True, False)),
            ("n too big for int32", {"msg": "x", "n": 3000000000}, (True, False)),
            ("n a boolean", {"n": True}, (False, False)),
        ]
        for name, args, (msg_found, n_found) in cases:
            with self.subTest(name):
                rc, out = self.bus.call("probe", "parse", args)
                self.assertEqual(rc, 0)
                self.assertEqual(out[0]["parse_ret"], 0)
                self.assertEqual((out[0]["msg_found"], out[0]["n_found"]), (msg_found, n_found))

    def test_no_arguments_and_an_empty_object_arrive_as_an_empty_table(self):
        for args in (None, "{}"):
            with self.subTest(args=args):
                rc, out = self.bus.call("probe", "parse", args)
                self.assertEqual(rc, 0)
                self.assertEqual(out, [{"parse_ret": -22, "msg_found": False, "n_found": False}])


class Output(ProbeCase):
    ARGS = ('{"parse_ret":0,"msg":"hi","n":7,"flag":true,"big":1234567890123,"dbl":1.5,'
            '"esc":"q\\"t\\\\n\\nx\\u0001","tbl":{"neg":-5,"arr":["a1",2],"empty":{}}}')

    def test_pretty_form(self):
        rc, out, err = self.ubus("call", "probe", "echo", self.ARGS)
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out, "\n".join([
            "{",
            T + '"parse_ret": 0,',
            T + '"msg": "hi",',
            T + '"n": 7,',
            T + '"flag": true,',
            T + '"big": 1234567890123,',
            T + '"dbl": 1.500000,',
            T + '"esc": "q\\"t\\\\n\\nx\\u0001",',
            T + '"tbl": {',
            T * 2 + '"neg": -5,',
            T * 2 + '"arr": [',
            T * 3 + '"a1",',
            T * 3 + "2",
            T * 2 + "],",
            T * 2 + '"empty": {',
            T * 3,
            T * 2 + "}",
            T + "}",
            "}",
        ]) + "\n")

    def test_simple_form(self):
        rc, out, err = self.ubus("-S", "call", "probe", "echo", self.ARGS)
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out, '{"parse_ret":0,"msg":"hi","n":7,"flag":true,"big":1234567890123,'
                              '"dbl":1.500000,"esc":"q\\"t\\\\n\\nx\\u0001",'
                              '"tbl":{"neg":-5,"arr":["a1",2],"empty":{}}}\n')

    def test_empty_reply_forms(self):
        self.assertEqual(self.ubus("call", "probe", "echo")[1], "{\n\t\n}\n")
        self.assertEqual(self.ubus("-S", "call", "probe", "echo")[1], "{}\n")

    def test_values_json_cannot_make(self):
        rc, out, _ = self.ubus("-S", "call", "probe", "samples")
        self.assertEqual(rc, 0)
        self.assertEqual(out, '{"u16":-1,"s64":-9000000000,"byte5":true,"byte0":false,'
                              '"huge":100000000000000000000.000000,"tiny":0.000001,'
                              '"nothing":null,"text":"a/b \xc3\xa9 \\u000c\\u001f\\b\\r\\t",'
                              '"empty_array":[]}\n')

    def test_every_reply_is_its_own_document(self):
        cases = [(0, ""), (1, '{"index":0}\n'), (3, '{"index":0}\n{"index":1}\n{"index":2}\n')]
        for count, want in cases:
            with self.subTest(count=count):
                rc, out, err = self.ubus("-S", "call", "probe", "multi", json.dumps({"count": count}))
                self.assertEqual((rc, out, err), (0, want, ""))
        rc, out, _ = self.ubus("call", "probe", "multi")
        self.assertEqual(out, '{\n\t"index": 0\n}\n{\n\t"index": 1\n}\n')


class Listing(ProbeCase):
    def test_paths(self):
        cases = [
            ((), "probe\nprobe.sub\n"),
            (("probe",), "probe\n"),
            (("probe*",), "probe\nprobe.sub\n"),
            (("probe.*",), "probe.sub\n"),
            (("*",), "probe\nprobe.sub\n"),
            (("-S", "-v", "list", "probe"), "probe\n"),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                argv = args if args[:1] == ("-S",) else ("list",) + args
                self.assertEqual(self.ubus(*argv), (0, want, ""))

    def test_sorted_by_path_across_clients(self):
        other = tav.Proc([PROBE, "alpha"], extra_env=self.bus.env)
        self.addCleanup(other.__exit__)
        other.wait_for("ready")
        self.assertEqual(self.ubus("list")[1], "alpha\nalpha.sub\nprobe\nprobe.sub\n")

    def test_options_only_before_the_command(self):
        # As OpenWrt's ubus on musl (the device's): after the command, "-v"
        # is an argument of list, the path of the objects to list.
        rc, out, err = self.ubus("list", "-v", "probe")
        self.assertEqual((rc, out), (254, ""))
        self.assertTrue(err.startswith("Usage: "), err)
        self.assertEqual(self.ubus("list", "-v"), (4, "", "Command failed: Not found\n"))

    def test_verbose(self):
        rc, out, err = self.ubus("-v", "list", "probe")
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out.split("\n"), [
            f"'probe' @{self.object_id}",
            T + '"echo":{}',
            T + '"types":{}',
            T + '"parse":{"msg":"String","n":"Integer"}',
            T + '"multi":{}',
            T + '"fail":{}',
            T + '"fail_reply":{}',
            T + '"hang":{}',
            T + '"whoami":{}',
            T + '"samples":{}',
            T + '"sig":{"b":"Boolean","i":"Integer","s":"String","a":"Array","t":"Table",'
                '"l":"(unknown)","h":"(unknown)","d":"(unknown)","u":"(unknown)"}',
            T + '"masked":{"first":"String","third":"Integer"}',
            "",
        ])

    def test_an_object_goes_with_its_client(self):
        self.probe.terminate()
        tav.wait_until(lambda: self.ubus("list")[1] == "", what="objects gone")
        self.assertEqual(self.ubus("call", "probe", "echo")[:2], (4, ""))


class Errors(ProbeCase):
    def test_statuses_and_exit_codes(self):
        usage = "Usage: " + tav.bin_path("ubus") + " [<options>] <command> [arguments...]\n"
        fail = "Command failed: ubus call "
        cases = [
            # (name, argv, exit code, stdout, stderr: exact text, or a prefix ending in ...)
            ("success", ("call", "probe", "multi", '{"count":0}'), 0, "", ""),
            ("no command", (), 1, "", usage + "..."),
            ("unknown command", ("bogus",), 254, "", usage + "..."),
            ("call without method", ("call", "probe"), 254, "", usage + "..."),
            ("call with extra argument", ("call", "probe", "echo", "{}", "x"), 254, "", usage + "..."),
            ("list with two paths", ("list", "a", "b"), 254, "", usage + "..."),
            ("object not found", ("call", "nothere", "m"), 4, "", "Command failed: Not found\n"),
            ("list not found", ("list", "nothere"), 4, "", "Command failed: Not found\n"),
            ("list prefix not found", ("list", "nothere*"), 4, "", "Command failed: Not found\n"),
            ("method not found", ("call", "probe", "nomethod"), 253, "",
             fail + "probe nomethod (Method not found)\n"),
            ("invalid argument prints usage", ("call", "probe", "fail"), 254, "",
             fail + "probe fail (Invalid argument)\n" + usage + "..."),
            ("data, then not found", ("call", "probe", "fail_reply"), 252,
             '{\n\t"partial": true\n}\n', fail + "probe fail_reply (Not found)\n"),
            ("no response", ("call", "probe", "fail", '{"code":5}'), 251, "",
             fail + 'probe fail {"code":5} (No response)\n'),
            ("permission denied", ("call", "probe", "fail", '{"code":6}'), 250, "",
             fail + 'probe fail {"code":6} (Permission denied)\n'),
            ("system error", ("call", "probe", "fail", '{"code":13}'), 243, "",
             fail + 'probe fail {"code":13} (System error)\n'),
            ("unknown status", ("call", "probe", "fail", '{"code":40}'), 216, "",
             fail + 'probe fail {"code":40} (Unknown error: 40)\n'),
            ("bad JSON", ("call", "probe", "echo", "{bad json"), 244, "",
             fail + "probe echo {bad json (Parsing message data failed)\n"),
            ("JSON array", ("call", "probe", "echo", "[1]"), 244, "",
             fail + "probe echo [1] (Parsing message data failed)\n"),
            ("JSON string", ("call", "probe", "echo", '"s"'), 244, "",
             fail + 'probe echo "s" (Parsing message data failed)\n'),
            ("bad JSON before the lookup", ("call", "nothere", "m", "{"), 244, "",
             fail + "nothere m { (Parsing message data failed)\n"),
            ("timeout", ("-t", "1", "call", "probe", "hang"), 249, "",
             fail + "probe hang (Request timed out)\n"),
            # -S: the positive status and no text at all
            ("simple: not found", ("-S", "call", "nothere", "m"), 4, "", ""),
            ("simple: method not found", ("-S", "call", "probe", "nomethod"), 3, "", ""),
            ("simple: invalid argument", ("-S", "call", "probe", "fail"), 2, "", ""),
            ("simple: data, then not found", ("-S", "call", "probe", "fail_reply"), 4,
             '{"partial":true}\n', ""),
            ("simple: bad JSON", ("-S", "call", "probe", "echo", "{"), 12, "", ""),
            ("simple: unknown command", ("-S", "bogus"), 254, "", usage + "..."),
        ]
        for name, argv, code, out, err in cases:
            with self.subTest(name):
                rc, got_out, got_err = self.ubus(*argv)
                self.assertEqual(rc, code, got_err)
                self.assertEqual(got_out, out)
                if err.endswith("..."):
                    self.assertTrue(got_err.startswith(err[:-3]), got_err)
                else:
                    self.assertEqual(got_err, err)

    def test_no_daemon(self):
        missing = os.path.join(tav.tempdir(self), "none.sock")
        for simple, err in ((False, "Failed to connect to ubus\n"), (True, "")):
            with self.subTest(simple=simple):
                argv = [tav.bin_path("ubus"), "-s", missing] + (["-S"] if simple else []) + ["list"]
                rc, out, got_err = tav.run(argv)
                self.assertEqual((rc, out, got_err.decode()), (255, b"", err))

    def test_the_socket_comes_from_the_environment(self):
        rc, out, _ = tav.run([tav.bin_path("ubus"), "list", "probe"], env=dict(os.environ, **self.bus.env))
        self.assertEqual((rc, out), (0, b"probe\n"))

    def test_owner_gone_during_a_call(self):
        call = tav.Proc([tav.bin_path("ubus"), "-s", self.bus.sock, "call", "probe", "hang",
                         '{"ms":60000}'])
        self.addCleanup(call.__exit__)
        tav.wait_until(lambda: self.probe_sleeping(), what="probe inside hang")
        self.probe.kill()
        self.assertEqual(call.wait(10), 251)
        self.assertEqual(call.text("err"), 'Command failed: ubus call probe hang {"ms":60000} '
                                           "(No response)\n")

    def probe_sleeping(self):
        try:
            with open(f"/proc/{self.probe.pid}/wchan") as f:
                return "nanosleep" in f.read()
        except OSError:
            return False


if __name__ == "__main__":
    unittest.main()
