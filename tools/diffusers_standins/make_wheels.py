"""Builds one wheel per pinned line of a requirements file, for a test of the
Python environment's set-up without a package index: "torch" and
"diffusers" carry the stand-ins beside this file, every other package an
empty module. Usage: make_wheels.py REQUIREMENTS OUTDIR"""

import base64
import hashlib
import os
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))


def record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def files_of(package):
    source = os.path.join(HERE, package)
    if not os.path.isdir(source):
        return {f"{package}/__init__.py": b""}
    out = {}
    for name in sorted(os.listdir(source)):
        if name.endswith(".py"):
            with open(os.path.join(source, name), "rb") as f:
                out[f"{package}/{name}"] = f.read()
    return out


def make_wheel(name, version, outdir):
    module = name.replace("-", "_")
    dist = f"{module}-{version}.dist-info"
    files = files_of(module)
    files[f"{dist}/METADATA"] = f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n".encode()
    files[f"{dist}/WHEEL"] = b"Wheel-Version: 1.0\nGenerator: qiro-test\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    lines = [record_line(n, d) for n, d in files.items()] + [f"{dist}/RECORD,,"]
    files[f"{dist}/RECORD"] = ("\n".join(lines) + "\n").encode()
    path = os.path.join(outdir, f"{module}-{version}-py3-none-any.whl")
    with zipfile.ZipFile(path, "w") as z:
        for n, d in files.items():
            z.writestr(n, d)


def main(requirements, outdir):
    os.makedirs(outdir, exist_ok=True)
    with open(requirements) as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if "==" in line:
                name, version = line.split("==", 1)
                make_wheel(name.strip(), version.strip(), outdir)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
