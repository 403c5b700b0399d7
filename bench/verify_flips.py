#!/usr/bin/env python3
"""Random single-bit changes anywhere in an archive, each checked with zem verify.

    python3 bench/verify_flips.py ZEM ARCHIVE [COUNT] [SEED] [-- KEY OPTIONS...]

Writes each changed copy to flip.zem in the working folder and prints how many
of COUNT (default 300) changes `zem verify -q` reported (non-zero status).
"""
import random
import subprocess
import sys


def main():
    args = sys.argv[1:]
    extra = []
    if "--" in args:
        extra = args[args.index("--") + 1:]
        args = args[:args.index("--")]
    zem, archive = args[0], args[1]
    count = int(args[2]) if len(args) > 2 else 300
    seed = int(args[3]) if len(args) > 3 else 1
    good = open(archive, "rb").read()
    rng = random.Random(seed)
    detected = 0
    for _ in range(count):
        at = rng.randrange(len(good))
        changed = bytearray(good)
        changed[at] ^= 1 << rng.randrange(8)
        with open("flip.zem", "wb") as out:
            out.write(changed)
        run = subprocess.run([zem, "verify", "flip.zem", "-q", *extra], capture_output=True)
        if run.returncode != 0:
            detected += 1
        else:
            print(f"unseen: byte {at}", file=sys.stderr)
    print(f"{detected} of {count} single-bit changes detected")


if __name__ == "__main__":
    main()
