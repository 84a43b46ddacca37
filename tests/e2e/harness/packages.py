"""Packages: ZIP archives made with Python's zipfile (names with the UTF-8 flag), signed with
minisign, the signature in the archive comment."""

import os
import struct
import subprocess
import zipfile

from harness import check

END_RECORD = b"PK\x05\x06"
END_COMMENT_LENGTH = 20  # offset of the comment's length in the end of central directory record
LOCAL_NAME_LENGTH = 26  # offsets in a local file header: the name's and the extra field's lengths
LOCAL_HEADER_SIZE = 30  # the fixed part of a local file header, before its name


def make_zip(path, files):
    """files: list of (name, bytes or None for a folder entry)."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in files:
            if data is None:
                info = zipfile.ZipInfo(name.rstrip("/") + "/")
                info.external_attr = 0x10
                z.writestr(info, b"")
            else:
                z.writestr(name, data)


# Written here from the format's description rather than through the maker's tool (the demo uses
# that, --pack), so that the cases check the updater against a reading of the format of its own.
def embed_signature(path, signature_text):
    """Sets the comment length of the end record and appends the signature as the comment."""
    data = bytearray(open(path, "rb").read())
    end = data.rfind(END_RECORD)
    check(end >= 0 and struct.unpack_from("<H", data, end + END_COMMENT_LENGTH)[0] == 0,
          "zip without comment")
    struct.pack_into("<H", data, end + END_COMMENT_LENGTH, len(signature_text))
    open(path, "wb").write(bytes(data) + signature_text)


def sign(path, key, version, pack_tool=None):
    """Signs path with minisign as the maker does, the version in the trusted comment; embeds the
    signature with pack_tool (`zrpack embed`) when given."""
    sig = path + ".minisig"
    subprocess.run(["minisign", "-S", "-s", key, "-m", path, "-x", sig,
                    "-t", "version=%s zrvideo" % version], check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL)
    if pack_tool:
        subprocess.run([pack_tool, "embed", path, sig], check=True, stdout=subprocess.DEVNULL)
    else:
        embed_signature(path, open(sig, "rb").read())
    os.remove(sig)


def flip_a_bit_of_the_first_entry(path):
    """One bit inside the first entry's compressed data, as a fault on the way would."""
    data = bytearray(open(path, "rb").read())
    name_len, extra_len = struct.unpack_from("<HH", data, LOCAL_NAME_LENGTH)
    data[LOCAL_HEADER_SIZE + name_len + extra_len + 100] ^= 0x01
    open(path, "wb").write(bytes(data))
