"""add_wheel_licenses.py - puts the license texts of the libraries a repaired wheel carries into its dist-info.

auditwheel copies the Debian packages' libraries into the wheel and names those packages in the SBOM it writes
(dist-info/sboms/auditwheel.cdx.json). Their licenses ask for their texts with every copy: each package's Debian
copyright file, with the texts of Debian's common licenses it refers to (oneTBB's Apache-2.0 among them), goes to
dist-info/licenses/<package>/, and RECORD is written again with their hashes.

Usage: add_wheel_licenses.py WHEEL (rewritten in place)
"""
import base64
import hashlib
import json
import os
import re
import sys
import zipfile

DOC = "/usr/share/doc"
COMMON_LICENSE = re.compile(r"/usr/share/common-licenses/([A-Za-z0-9.+-]+[A-Za-z0-9+])")


def bundled_packages(wheel, dist_info):
    """The Debian packages whose libraries auditwheel copied in, from its SBOM."""
    sbom = json.loads(wheel.read(f"{dist_info}/sboms/auditwheel.cdx.json"))
    return sorted(component["name"] for component in sbom["components"]
                  if component.get("purl", "").startswith("pkg:deb/"))


def license_files(package):
    """(name in the wheel's licenses folder, bytes) of one package: its copyright file and the texts it refers to."""
    copyright_path = os.path.join(DOC, package, "copyright")
    with open(copyright_path, "rb") as source:
        copyright_text = source.read()
    files = [(f"{package}/copyright", copyright_text)]
    for name in sorted(set(COMMON_LICENSE.findall(copyright_text.decode("utf-8", "replace")))):
        with open(f"/usr/share/common-licenses/{name}", "rb") as source:
            files.append((f"{package}/{name}", source.read()))
    return files


def record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def add_licenses(path):
    with zipfile.ZipFile(path) as wheel:
        entries = [(info, wheel.read(info)) for info in wheel.infolist()]
        dist_info = next(info.filename.split("/")[0] for info, _ in entries
                         if info.filename.endswith(".dist-info/RECORD"))
        packages = bundled_packages(wheel, dist_info)
    if not packages:
        sys.exit(f"{path}: auditwheel's SBOM names no Debian package")
    added = [(f"{dist_info}/licenses/{name}", data) for package in packages for name, data in license_files(package)]
    record_name = f"{dist_info}/RECORD"
    kept = [(info, data) for info, data in entries if info.filename != record_name]
    lines = [record_line(info.filename, data) for info, data in kept if not info.is_dir()]
    lines += [record_line(name, data) for name, data in added] + [f"{record_name},,"]
    replacement = f"{path}.part"
    with zipfile.ZipFile(replacement, "w", zipfile.ZIP_DEFLATED) as wheel:
        for info, data in kept:
            wheel.writestr(info, data)
        for name, data in added:
            wheel.writestr(name, data)
        wheel.writestr(record_name, "\n".join(lines) + "\n")
    os.replace(replacement, path)
    print(f"{os.path.basename(path)}: license texts of {', '.join(packages)}")


if __name__ == "__main__":
    add_licenses(sys.argv[1])
