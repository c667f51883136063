"""The ctypes records of the package have the layout of the C API's structures in
lib/zelmoran.h, as the C compiler lays them out."""

import ctypes
import shutil
import subprocess

import pytest

from zelmoran import _capi

RECORDS = {"zm_settings": _capi.Settings, "zm_data": _capi.Data, "zm_model": _capi.Model,
           "zm_results": _capi.Results, "zm_pass": _capi.Pass}
C_NAME = {"pass_": "pass"}


def test_records_match_the_header(root, tmp_path):
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler")
    lines = ['#include <stdio.h>', '#include <stddef.h>', '#include "lib/zelmoran.h"',
             "int main(void) {"]
    for cname, rec in RECORDS.items():
        lines.append(f'  printf("{cname} size %zu\\n", sizeof({cname}));')
        for field, _ in rec._fields_:
            c = C_NAME.get(field, field)
            lines.append(f'  printf("{cname} {field} %zu\\n", offsetof({cname}, {c}));')
    lines += ["  return 0;", "}"]
    src = tmp_path / "layout.c"
    src.write_text("\n".join(lines) + "\n")
    exe = tmp_path / "layout"
    subprocess.run([cc, f"-I{root}", str(src), "-o", str(exe)], check=True)
    expected = {}
    for line in subprocess.run([str(exe)], capture_output=True, text=True, check=True).stdout.split("\n"):
        if line:
            rec, field, value = line.split()
            expected[rec, field] = int(value)
    for cname, rec in RECORDS.items():
        assert expected[cname, "size"] == ctypes.sizeof(rec), cname
        for field, _ in rec._fields_:
            assert expected[cname, field] == getattr(rec, field).offset, f"{cname}.{field}"
