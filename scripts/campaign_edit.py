"""The ways the crash campaign's people change the file (scripts/crash-campaign.sh runs it).

    campaign_edit.py MODE FILE ASIDE [PIECES MS]

Each mode is given the text to add on standard input:
  append                 appends it
  inplace PIECES MS      an editor's save in place: truncates the file and writes the old
                         content and the text again in PIECES writes spread over MS ms
  rename                 writes the old content and the text to a new file, renamed over it
  truncate               empties the file, keeping its content aside in ASIDE (no text)
  rewrite PIECES MS      writes the content kept aside and the text into the emptied file
"""

import os
import sys
import time

USAGE = "usage: campaign_edit.py append|inplace|rename|truncate|rewrite FILE ASIDE [PIECES MS]"


def write_in_pieces(path, content, pieces, total_ms, flags):
    fd = os.open(path, os.O_WRONLY | flags)
    step = max(1, -(-len(content) // pieces))
    for start in range(0, len(content), step):
        if start:
            time.sleep(total_ms / 1000 / max(1, pieces - 1))
        os.write(fd, content[start:start + step])
    os.close(fd)


def main(argv):
    paced = ("inplace", "rewrite")
    simple = ("append", "rename", "truncate")
    if not ((len(argv) == 5 and argv[0] in paced and argv[3].isdigit() and argv[4].isdigit())
            or (len(argv) == 3 and argv[0] in simple)):
        print(USAGE, file=sys.stderr)
        return 2
    mode, path, aside = argv[:3]
    text = sys.stdin.buffer.read()
    if mode == "append":
        with open(path, "ab") as f:
            f.write(text)
    elif mode == "inplace":
        old = open(path, "rb").read()
        write_in_pieces(path, old + text, int(argv[3]), int(argv[4]), os.O_TRUNC)
    elif mode == "rename":
        old = open(path, "rb").read()
        with open(path + ".new", "wb") as f:
            f.write(old + text)
        os.rename(path + ".new", path)
    elif mode == "truncate":
        old = open(path, "rb").read()
        with open(aside, "wb") as f:
            f.write(old)
        os.truncate(path, 0)
    elif mode == "rewrite":
        write_in_pieces(path, open(aside, "rb").read() + text, int(argv[3]), int(argv[4]), 0)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
