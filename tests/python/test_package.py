# SPDX-License-Identifier: MIT
"""The package itself: its records against the header, its version, how it
finds the library (and says where it looked), and its documentation."""

import ctypes
import ctypes.util
import inspect
import os
import subprocess
import sys
import unittest

from simulator import masterlink

from masterlink import _library

LAYOUT = os.environ.get("MASTERLINK_TEST_LAYOUT", "")


def _import_in_child(environment):
    """Imports the package in a new interpreter with `environment` added;
    its exit code and what it printed."""
    env = dict(os.environ)
    env.pop("MASTERLINK_LIBRARY", None)
    env.update(environment)
    run = subprocess.run([sys.executable, "-c", "import masterlink; print(masterlink.LIBRARY_PATH)"],
                         env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
    return run.returncode, run.stdout.decode()


class Records(unittest.TestCase):
    @unittest.skipUnless(LAYOUT, "MASTERLINK_TEST_LAYOUT names no layout program")
    def test_every_record_is_laid_out_as_the_header_has_it(self):
        printed = subprocess.run([LAYOUT], stdout=subprocess.PIPE, check=True,
                                 timeout=60).stdout.decode().split("\n")
        header = dict(line.rsplit(" ", 1) for line in printed if line)
        self.assertEqual(int(header.pop("MLINK_MAX_PAYLOAD")), _library.MAX_PAYLOAD)
        python = {}
        for name, record in _library.RECORDS.items():
            python[name + " size"] = ctypes.sizeof(record)
            for field, _ in record._fields_:
                python[name + "." + field] = getattr(record, field).offset
        self.assertEqual(python, {key: int(value) for key, value in header.items()})


class Loading(unittest.TestCase):
    def test_version_is_the_projects(self):
        version = os.environ.get("MASTERLINK_TEST_VERSION")
        if not version:
            self.skipTest("MASTERLINK_TEST_VERSION names no version")
        self.assertEqual(masterlink.__version__, version)

    def test_a_library_that_is_not_there_is_named_in_the_import_error(self):
        missing = os.path.join(os.path.dirname(__file__), "no-such-libmasterlink.so.0")
        code, said = _import_in_child({"MASTERLINK_LIBRARY": missing})
        self.assertNotEqual(code, 0)
        self.assertIn("ImportError", said)
        self.assertIn("MASTERLINK_LIBRARY=" + missing, said)
        self.assertIn("Install the package libmasterlink0", said)

    def test_a_library_of_another_version_is_refused_by_name(self):
        # Any shared library without the entry points: the C library's.
        libc = ctypes.util.find_library("c")
        if libc is None or os.name == "nt":
            self.skipTest("no C library to stand in for another version")
        code, said = _import_in_child({"MASTERLINK_LIBRARY": libc})
        self.assertNotEqual(code, 0)
        self.assertIn("is of another version: it lacks ListMasters", said)

    def test_the_library_is_found_as_configured(self):
        # As this run loaded it: from MASTERLINK_LIBRARY when it is set,
        # else from the system's library path.
        named = os.environ.get("MASTERLINK_LIBRARY")
        expected = ("MASTERLINK_LIBRARY=" + named if named
                    else _library.LIBRARY_NAME + " on the system's library path")
        self.assertEqual(masterlink.LIBRARY_PATH, expected)


class Documentation(unittest.TestCase):
    def test_every_public_name_has_a_docstring_and_the_package_is_typed(self):
        undocumented = []
        for name in masterlink.__all__:
            value = getattr(masterlink, name)
            if name.startswith("__") or isinstance(value, str):
                continue
            if not inspect.getdoc(value):
                undocumented.append(name)
            if inspect.isclass(value):
                for member, attribute in vars(value).items():
                    if not member.startswith("_") and callable(attribute) and \
                            not inspect.getdoc(attribute):
                        undocumented.append(name + "." + member)
        self.assertEqual(undocumented, [])
        package = os.path.dirname(masterlink.__file__)
        self.assertTrue(os.path.isfile(os.path.join(package, "py.typed")))
        self.assertIn("Thread safety", inspect.getdoc(masterlink.Master))


if __name__ == "__main__":
    unittest.main()
